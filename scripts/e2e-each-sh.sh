#!/bin/sh
# Runs a build's end-to-end tests with each shell that /bin/sh may be (dash, bash, BusyBox ash,
# mksh, posh, yash and zsh) as /bin/sh for the whole run, one line a shell, so that the harness
# is seen to need no particular /bin/sh. Needs root: each run has a mount namespace of its own,
# where /usr/bin is overlaid with a folder in which sh names that shell, so that the machine's
# /bin/sh and the other shells stay as they are.
#
#   scripts/e2e-each-sh.sh [BUILD_DIR]      (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "e2e-each-sh: needs root, for the mount namespaces" >&2; exit 1; }
failed=
for shell in dash bash busybox mksh posh yash zsh; do
  if [ ! -x "/usr/bin/$shell" ]; then
    echo "$shell: not installed, skipped"
    continue
  fi
  scratch=$(mktemp -d)
  mkdir "$scratch/upper" "$scratch/work"
  ln -s "$shell" "$scratch/upper/sh"
  log="$build/e2e-with-$shell.log"
  # shellcheck disable=SC2016
  if unshare --mount /usr/bin/dash -c '
      mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$1/upper,workdir=$1/work" /usr/bin
      cd "$2" && exec ctest --output-on-failure --no-tests=error -j "$(nproc)" -R "^e2e[.]"' \
      overlay "$scratch" "$build" > "$log" 2>&1; then
    echo "$shell: $(grep -E 'tests passed' "$log")"
  else
    echo "$shell: failed: $(grep -E 'tests (passed|failed)' "$log" || tail -n 1 "$log"); see $log"
    failed="$failed $shell"
  fi
  rm -rf "$scratch"
done
[ -z "$failed" ] || { echo "e2e-each-sh: failed with$failed"; exit 1; }
