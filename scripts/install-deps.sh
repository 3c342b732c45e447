#!/bin/sh
# Installs the Debian packages that a fresh Debian or Ubuntu machine lacks, and nothing when
# all are there, using sudo when not run as root.
#
#   scripts/install-deps.sh run     build the screen and run the demo
#   scripts/install-deps.sh test    build and run every test as well
#   scripts/install-deps.sh shot    take the README's picture (scripts/screenshot.sh)
set -eu

run="cmake g++ make ncurses-bin x11-utils xfonts-encodings"
test="$run libgtest-dev libbenchmark-dev python3 tzdata clang musl-tools tmux util-linux mount
  busybox groff-base dpkg-dev file lintian"
[ "$(dpkg --print-architecture)" != amd64 ] || test="$test g++-multilib"  # the 32-bit stage
shot="$run xvfb xterm fonts-nanum imagemagick"

case ${1:-} in
  run) wanted=$run ;;
  test) wanted=$test ;;
  shot) wanted=$shot ;;
  *) echo "usage: $0 run|test|shot" >&2; exit 2 ;;
esac

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
updated=
install() {
  echo "installing: $*"
  [ -n "$updated" ] || $sudo apt-get update -qq
  updated=yes
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
}

missing=
for package in $wanted; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $package"
done
# One word a package.
# shellcheck disable=SC2086
[ -z "$missing" ] || install $missing

# Newer releases ship luit in a package of its own instead of in x11-utils.
if ! command -v luit > /dev/null 2>&1; then
  install luit
fi

# The fuzz target needs clang's libFuzzer, in a package of its own on some releases.
fuzzer_links() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - > /dev/null 2>&1
}
if [ "$1" = test ] && ! fuzzer_links; then
  install libclang-rt-dev
fi
