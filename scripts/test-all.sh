#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the end-to-end tests again against
# a build on musl and a 32-bit build, the fuzz target for a bounded time, and the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the stops under stress and the
# package built twice. Each stage says what it does in one line; the output of configuring and
# building goes to a log in the build folder, shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=7
stage=0

step() {
  stage=$((stage + 1))
  echo "== $stage/$stages, at ${SECONDS} s: $*"
}

# Runs a command with its output in a log, shown (its end) only when the command fails.
logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" > "$log" 2>&1; then
    tail -n 60 "$log"
    echo "failed: $*; the whole output is in $log"
    exit 1
  fi
}

# ctest in the build folder (ctest --test-dir needs CMake 3.20); a stage that runs no test fails.
run_tests() {
  local build=$1
  shift
  (cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@")
}

# The terminal tests need luit; say so now rather than after the slow stages.
sh examples/check-luit.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root: the end-to-end tests with dash, bash, BusyBox ash, mksh, posh, yash" \
       "and zsh mounted over /bin/sh, and the zone file mounted over /etc/localtime" \
       "(a mount namespace of the test's own); they run with this machine's /bin/sh alone"
fi

# Tests are asked for by name, so that a build folder configured before GoogleTest was installed
# (the README's run command) builds them too, or stops at configure when it is still missing.
step "build with warnings as errors, and every test"
logged build/configure.log cmake -S . -B build -DSCREEN_WERROR=ON -DSCREEN_BENCHMARKS=ON \
  -DBUILD_TESTING=ON -DSCREEN_SANITIZE= -DSCREEN_FUZZ=OFF
logged build/build.log cmake --build build -j "$jobs"
run_tests build

step "build on musl and run the end-to-end tests against it"
logged build-musl/configure.log cmake -S . -B build-musl -DSCREEN_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/musl-toolchain.cmake -DBUILD_TESTING=ON
logged build-musl/build.log cmake --build build-musl -j "$jobs"
run_tests build-musl -R '^e2e[.]'

step "a 32-bit build (g++ -m32) with 64-bit time, and the end-to-end tests against it"
# 64-bit time for 32-bit programs comes with glibc 2.34; Debian 11's 2.31 has none to test.
wide_time='#include <time.h>
static_assert(sizeof(time_t) == 8, "32-bit time");
int main() { return 0; }'
if ! printf 'int main() { return 0; }\n' | g++ -m32 -x c++ -o /dev/null - > /dev/null 2>&1; then
  echo "skipped: no 32-bit compiler (the Debian package g++-multilib, on x86-64 machines)"
elif ! printf '%s\n' "$wide_time" | g++ -m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -x c++ \
    -o /dev/null - > /dev/null 2>&1; then
  echo "skipped: this C library has no 64-bit time for 32-bit programs (glibc 2.34 or later has)"
else
  logged build-32/configure.log cmake -S . -B build-32 -DCMAKE_CXX_FLAGS=-m32 \
    -DSCREEN_WERROR=ON -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  logged build-32/build.log cmake --build build-32 -j "$jobs"
  sh tests/wide-time-symbols.sh build-32/ScreenInterface
  # The stop-signal tests learn write's system call number from this machine's 64-bit Python,
  # which is not the number a 32-bit program uses; they run on the 32-bit root instead.
  run_tests build-32 -R '^e2e[.]' -E '^e2e[.]test_signals$'
fi

fuzz_seconds=${FUZZ_SECONDS:-60}
step "fuzz the reader and the panel for $fuzz_seconds seconds"
logged build-fuzz/configure.log env CXX=clang++ cmake -S . -B build-fuzz -DSCREEN_WERROR=ON \
  -DSCREEN_FUZZ=ON -DBUILD_TESTING=OFF -DSCREEN_SANITIZE=address,undefined
logged build-fuzz/build.log cmake --build build-fuzz --target status_fuzz -j "$jobs"
mkdir -p build-fuzz/corpus
# A line every 15 seconds while it runs, with the inputs tried so far.
(
  waited=0
  while sleep 15; do
    waited=$((waited + 15))
    echo "fuzz: $waited s of $fuzz_seconds, $(grep -o '^#[0-9]*' build-fuzz/fuzz.log | tail -n 1 | tr -d '#') inputs"
  done
) &
ticker=$!
trap 'kill "$ticker" 2> /dev/null || true' EXIT
if ! build-fuzz/fuzz/status_fuzz -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 build-fuzz/corpus fuzz/corpus > build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  echo "fuzz: a finding, kept by libFuzzer in the working directory"
  exit 1
fi
kill "$ticker"
trap - EXIT
grep -E '^stat::(number_of_executed_units|new_units_added)' build-fuzz/fuzz.log
echo "fuzz: no finding"

step "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
logged build-sanitize/configure.log cmake -S . -B build-sanitize -DSCREEN_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DSCREEN_SANITIZE=address,undefined
logged build-sanitize/build.log cmake --build build-sanitize -j "$jobs"
run_tests build-sanitize

step "Ctrl-Z, Ctrl-C and kills at scattered moments, many times, beside two busy loops"
python3 scripts/stress-stops.py --presses 300 --interrupts 300 --kills 2000 --load 2 \
  build/ScreenInterface

step "two package builds in two folders give the same .deb"
sh tests/reproducible-package.sh
echo "== every stage passed in ${SECONDS} s"
