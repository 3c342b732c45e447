#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the end-to-end tests again against
# a build on musl, the fuzz target for a bounded time, and the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The terminal tests need luit; say so now rather than after the slow stages.
sh examples/check-luit.sh

echo "== build and test"
cmake -S . -B build -DSCREEN_WERROR=ON -DSCREEN_BENCHMARKS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build on musl and run the end-to-end tests against it"
cmake -S . -B build-musl -DSCREEN_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/musl-toolchain.cmake \
  -DBUILD_TESTING=ON
cmake --build build-musl -j "$jobs"
ctest --test-dir build-musl --output-on-failure -j "$jobs" -R '^e2e[.]'

echo "== fuzz the reader and the panel for ${FUZZ_SECONDS:-60} seconds"
CXX=clang++ cmake -S . -B build-fuzz -DSCREEN_WERROR=ON -DSCREEN_FUZZ=ON -DBUILD_TESTING=OFF \
  -DSCREEN_SANITIZE=address,undefined
cmake --build build-fuzz --target status_fuzz -j "$jobs"
mkdir -p build-fuzz/corpus
if ! build-fuzz/fuzz/status_fuzz -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 -timeout=10 \
    -print_final_stats=1 build-fuzz/corpus fuzz/corpus > build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  echo "fuzz: a finding, kept by libFuzzer in the working directory"
  exit 1
fi
grep -E '^stat::(number_of_executed_units|new_units_added)' build-fuzz/fuzz.log
echo "fuzz: no finding"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DSCREEN_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DSCREEN_SANITIZE=address,undefined
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
