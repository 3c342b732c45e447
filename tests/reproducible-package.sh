#!/bin/sh
# Builds the packages twice, from copies of the source in two folders of different names and
# lengths, a few seconds apart, and compares each pair of .deb files byte for byte.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# What cpack would take from the last commit, given here since the copies have no history.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
for folder in one another-folder; do
  source="$scratch/$folder/screen"
  mkdir -p "$source"
  (cd "$here" && git ls-files -z | xargs -0 cp --parents -t "$source")
  cmake -S "$source" -B "$source/build-package" -DBUILD_TESTING=OFF > "$scratch/$folder.log" 2>&1 &&
    cmake --build "$source/build-package" -j "$(nproc)" >> "$scratch/$folder.log" 2>&1 &&
    (cd "$source/build-package" && cpack -G DEB >> "$scratch/$folder.log" 2>&1) ||
    { cat "$scratch/$folder.log"; exit 1; }
  sleep 2
done
for first in "$scratch"/one/screen/build-package/*.deb; do
  second="$scratch/another-folder/screen/build-package/$(basename "$first")"
  if ! cmp "$first" "$second"; then
    echo "two builds of the same source give different packages: $(basename "$first")"
    exit 1
  fi
  echo "the same package from two folders: $(basename "$first"), $(sha256sum < "$first" | cut -c1-16)"
done
