#!/bin/sh
# Installs the Debian packages that a fresh Debian machine lacks, and nothing when all are
# there, using sudo when not run as root. Says one line when it installs; apt's and dpkg's own
# output goes to a log that is shown only when the install fails. Asks nothing: the settings a
# package would ask for (tzdata's zone) take their defaults.
#
#   scripts/install-deps.sh run     build the screen, run the demo and read the man page
#   scripts/install-deps.sh test    build and run every test as well
#   scripts/install-deps.sh package build the two .deb packages (cpack), the feed's with them
#   scripts/install-deps.sh shot    take the README's picture (scripts/screenshot.sh)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)

# luit is found by what it does, below, since older releases ship it in x11-utils. man-db
# reads the man page in the clone (man -l), which a minimal root cannot.
run="cmake g++ make ncurses-bin man-db"
test="$run libgtest-dev libbenchmark-dev python3 python3-pexpect python3-psutil tzdata clang
  musl-tools tmux util-linux mount busybox mksh posh yash zsh groff-base dpkg-dev file lintian"
# Installed only where the release has them. The shells the signal tests mount over /bin/sh
# (Debian 13 has no yash): the tests of a shell that is not installed say they were skipped.
# clang's libFuzzer, which a release without the package (Debian 11) ships with clang itself.
# snmpsim, the SNMP agent of the feed's tests, which say they were skipped without it.
optional="mksh posh yash zsh libclang-rt-dev snmpsim"
[ "$(dpkg --print-architecture)" != amd64 ] || test="$test g++-multilib"  # the 32-bit stage
# The feed: libcups, sd-bus (libsystemd) and net-snmp's library to build it; a private scheduler,
# its clients and ipptool, and a private system bus (dbus-daemon, and dbus-monitor for the
# benchmark), for its tests. ippeveprinter (cups-ipp-utils) is the printer behind a queue, and
# the tests run the feed as nobody with setpriv (util-linux). A private mDNS responder
# (avahi-daemon, and avahi-utils to publish on it) finds a dnssd:// printer. A printer that speaks
# no IPP is an SNMP agent (snmpsim) behind a socket:// queue, whose backend comes with CUPS
# itself (cups).
test="$test libcups2-dev libsystemd-dev libsnmp-dev cups-daemon cups-client cups-ipp-utils dbus"
test="$test avahi-daemon avahi-utils cups snmpsim"
# The units: systemd-analyze checks them; a Debian root booted in a container runs them.
test="$test systemd systemd-container mmdebstrap"
shot="$run xvfb xterm fonts-dejavu-core fonts-nanum imagemagick"
# cpack's Debian generator needs dpkg-dev (dpkg-shlibdeps) and file; the feed's package, its
# libraries' headers.
package="$run dpkg-dev file libcups2-dev libsystemd-dev libsnmp-dev"

case ${1:-} in
  run) wanted=$run ;;
  test) wanted=$test ;;
  shot) wanted=$shot ;;
  package) wanted=$package ;;
  *) echo "usage: $0 run|test|shot|package" >&2; exit 2 ;;
esac

missing=
for package in $wanted; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $package"
done
sh "$here/examples/check-luit.sh" --quiet || missing="$missing luit"
# The fuzz target needs clang's libFuzzer, which some releases leave out of clang's own packages.
fuzzer_links() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - > /dev/null 2>&1
}
if [ "$1" = test ] && ! fuzzer_links; then
  missing="$missing libclang-rt-dev"
fi
[ -n "$missing" ] || exit 0

# sudo starts apt with an environment of its own, so the setting goes through env.
as_root="env DEBIAN_FRONTEND=noninteractive"
[ "$(id -u)" -eq 0 ] || as_root="sudo $as_root"
log=$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX")
# One word a package.
# shellcheck disable=SC2086
set -- $missing
apt_get() {
  $as_root apt-get -q -y -o Dpkg::Use-Pty=0 -o APT::Color=0 "$@" < /dev/null >> "$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "install-deps: apt-get $1 failed; the whole log is $log" >&2
    exit 1
  }
}
apt_get update
available() {
  [ -n "$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *\([^(]\)/\1/p')" ]
}
for package in $optional; do
  case " $* " in *" $package "*) available "$package" || {
    # shellcheck disable=SC2046
    set -- $(printf '%s\n' "$@" | grep -vx "$package")
  } ;; esac
done
# A release without a luit package of its own ships luit in x11-utils, its tables apart.
if ! available luit; then
  # shellcheck disable=SC2046
  set -- $(printf '%s\n' "$@" | sed 's/^luit$/x11-utils xfonts-encodings/')
fi
[ "$#" -gt 0 ] || { rm -f "$log"; exit 0; }
echo "install-deps: installing $# packages with apt-get: $* (log: $log)"
apt_get install --no-install-recommends "$@"
rm -f "$log"
