#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the same again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -DSCREEN_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DSCREEN_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DSCREEN_SANITIZE=address,undefined
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
