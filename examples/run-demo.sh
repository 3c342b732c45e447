#!/bin/sh
# Starts the demo writer and the screen together in a scratch folder, beginning from the
# status file shipped beside this script. One Ctrl-C stops both and removes the folder.
#
#   examples/run-demo.sh [path/to/ScreenInterface]     (default: build/ScreenInterface)
#   examples/run-demo.sh SCREEN WRITER   runs the program WRITER in place of demo-writer.sh
#
# The screen draws its border in EUC-KR. When the locale's character set is EUC-KR, the
# terminal is taken to be EUC-KR and the screen runs alone. Otherwise it runs through
# luit -encoding eucKR, which converts it to UTF-8: in the locale when that is UTF-8, else (no
# locale set, as on a bare console, over ssh or in a container) under C.UTF-8, and the demo
# says so when it ends. Without luit the demo says what to install.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
screen=${1:-$here/../build/ScreenInterface}
if [ ! -x "$screen" ]; then
  echo "$screen is not built yet: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
screen=$(cd "$(dirname "$screen")" && pwd)/$(basename "$screen")

# The character set the locale names, read from its name too, since an EUC-KR terminal may have
# LANG=ko_KR.EUC-KR without that locale installed.
charmap=$(locale charmap 2>/dev/null) || charmap=
named=${LC_ALL:-${LC_CTYPE:-${LANG:-}}}
case $named in *.*) named=${named#*.} ;; *) named= ;; esac
case $(printf '%s %s' "$charmap" "${named%%@*}" | tr '[:upper:]' '[:lower:]' | tr -d '-') in
  utf8\ *) convert=luit ;;
  euckr\ * | cp949\ * | uhc\ * | *\ euckr | *\ cp949 | *\ uhc) convert= ;;
  *) convert="env LC_ALL=C.UTF-8 luit" ;;
esac
[ -z "$convert" ] || sh "$here/check-luit.sh" || exit 1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/screen-demo.XXXXXX")
writer=
cleaned=
# Stops the writer and removes the folder, once, whichever of the traps below runs it first.
cleanup() {
  trap '' HUP INT TERM  # a second signal (a hangup sends more than one) must not cut this short
  [ -z "$cleaned" ] || return 0
  cleaned=yes
  if [ -n "$writer" ]; then
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  case $convert in
    env*) echo "run-demo: no UTF-8 locale, so luit ran under C.UTF-8;" \
            "for an EUC-KR terminal set LANG=ko_KR.EUC-KR" >&2 || true ;;
  esac
}
trap cleanup EXIT
# Each cleans up itself before it exits, rather than leave that to the EXIT trap: a stop signal
# that comes as the script begins to exit (a closed terminal ends luit, and the hangup reaches
# the script a moment later) has its trap run before the EXIT trap's first command, in dash,
# bash, busybox, mksh and posh, and that trap's exit then ends the script without the EXIT trap.
trap 'cleanup; exit 129' HUP
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

cp "$here/Screen_Interface.txt" "$scratch/"
cd "$scratch"
if [ -n "${2:-}" ]; then
  "$2" &
else
  sh "$here/demo-writer.sh" &
fi
writer=$!

# The screen's status is kept rather than left to set -e: mksh and posh, when a command that a
# hangup ended trips set -e while the HUP trap's exit is pending, end without the EXIT trap,
# leaving the folder behind (a closed terminal under load, where luit dies of the hangup before
# it reads the end of its input).
status=0
if [ -n "$convert" ]; then
  $convert -encoding eucKR "$screen" || status=$?
else
  "$screen" || status=$?
fi
exit "$status"
