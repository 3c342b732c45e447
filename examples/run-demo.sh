#!/bin/sh
# Starts the demo writer and the screen together in a scratch folder, beginning from the
# status file shipped beside this script. One Ctrl-C stops both and removes the folder.
#
#   examples/run-demo.sh [path/to/ScreenInterface]     (default: build/ScreenInterface)
#
# The screen draws its border in EUC-KR. On a UTF-8 terminal it runs through
# luit -encoding eucKR, which converts it; without luit the demo says what to install.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
screen=${1:-$here/../build/ScreenInterface}
if [ ! -x "$screen" ]; then
  echo "$screen is not built yet: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
screen=$(cd "$(dirname "$screen")" && pwd)/$(basename "$screen")

if [ "$(locale charmap 2>/dev/null)" = UTF-8 ]; then
  sh "$here/check-luit.sh" || exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/screen-demo.XXXXXX")
writer=
cleanup() {
  trap '' HUP INT TERM  # a second signal (a hangup sends more than one) must not cut this short
  if [ -n "$writer" ]; then
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cp "$here/Screen_Interface.txt" "$scratch/"
cd "$scratch"
sh "$here/demo-writer.sh" &
writer=$!

case $(locale charmap 2>/dev/null) in
  UTF-8) luit -encoding eucKR "$screen" ;;
  *) "$screen" ;;
esac
