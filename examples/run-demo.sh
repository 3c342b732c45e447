#!/bin/sh
# Starts the demo writer and the screen together in a scratch folder, beginning from the
# status file shipped beside this script. One Ctrl-C stops both and removes the folder.
#
#   examples/run-demo.sh [path/to/ScreenInterface]     (default: build/ScreenInterface)
#
# The screen draws its border in EUC-KR. On a UTF-8 terminal it runs through
# luit -encoding eucKR, which converts it, when luit is installed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
screen=${1:-$here/../build/ScreenInterface}
if [ ! -x "$screen" ]; then
  echo "$screen is not built yet: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
screen=$(cd "$(dirname "$screen")" && pwd)/$(basename "$screen")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/screen-demo.XXXXXX")
writer=
cleanup() {
  if [ -n "$writer" ]; then
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cp "$here/Screen_Interface.txt" "$scratch/"
cd "$scratch"
sh "$here/demo-writer.sh" &
writer=$!

charmap=$(locale charmap 2>/dev/null || echo unknown)
case $charmap in
  UTF-8)
    if command -v luit >/dev/null 2>&1 &&
       [ -e /usr/share/fonts/X11/encodings/large/ksc5601.1987-0.enc.gz ]; then
      luit -encoding eucKR "$screen"
      exit 0
    fi
    echo "This terminal is UTF-8: the border will show as EUC-KR bytes."
    echo "luit converts it; Debian's packages x11-utils and xfonts-encodings bring it."
    sleep 3
    ;;
esac
"$screen"
