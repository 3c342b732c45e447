#!/bin/sh
# Builds the two packages in a build folder of their own and tries their units on a booted
# Debian of this machine's release (test_service.py), keeping the root image in that folder for
# the next run; or says in one line why this machine cannot boot a container.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
build=${1:-$source/build-container}
python=${PYTHON:-python3}
reason=$(cd "$here" && "$python" -c 'import container; print(container.unavailable() or "")')
if [ -n "$reason" ]; then
  echo "skipped: the units' tests on a booted Debian: cannot boot a container here: $reason"
  exit 0
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
{
  cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF -DSCREEN_BENCHMARKS=OFF -DSCREEN_FUZZ=OFF \
    -DSCREEN_SANITIZE= &&
  cmake --build "$build" -j "$(nproc)" &&
  rm -rf "$build/packages" &&
  (cd "$build" && cpack -G DEB -B "$build/packages")
} > "$build/packages.log" 2>&1 || { tail -n 40 "$build/packages.log"; exit 1; }
cd "$here"
SCREEN_DEBS="$build/packages" CONTAINER_CACHE="$build/images" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m unittest -v test_service test_service_bus test_container
