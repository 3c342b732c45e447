#!/bin/sh
# Takes the README's picture: the screen in xterm under Xvfb, through luit in a UTF-8 locale,
# with a font that has Hangul, on a status file of the demo writer's with a Hangul name.
#
#   scripts/screenshot.sh [build/ScreenInterface [docs/screenshot.png]]
#
# Needs the packages that `scripts/install-deps.sh shot` installs.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
screen=$(realpath "${1:-$here/build/ScreenInterface}")
picture=$(realpath -m "${2:-$here/docs/screenshot.png}")
scratch=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

display=:$((90 + $$ % 9))
Xvfb "$display" -screen 0 640x400x24 -nolisten tcp > "$scratch/xvfb.log" 2>&1 &
server=$!
sleep 1
sh "$here/examples/demo-writer.sh" --print 7 > "$scratch/Screen_Interface.txt"
(cd "$scratch" && DISPLAY=$display LANG=C.UTF-8 TZ=UTC \
  xterm -geometry 40x11+0+0 -fa "NanumGothicCoding" -fs 11 -bg white -fg black \
        -e luit -encoding eucKR "$screen" > /dev/null 2>&1 &)
sleep 3
# The screen redraws without pause; a few captures, and the one with the most ink has the panel.
for n in 1 2 3 4 5 6; do
  DISPLAY=$display import -window root "$scratch/root$n.png"
  convert "$scratch/root$n.png" -trim +repage "$scratch/shot$n.png"  # the window alone
done
best=$(for n in 1 2 3 4 5 6; do
  printf '%s %s\n' "$(convert "$scratch/shot$n.png" -colorspace Gray -negate -format '%[fx:mean]' info:)" "$n"
done | sort -rn | head -n 1 | cut -d' ' -f2)
cp "$scratch/shot$best.png" "$picture"
pkill -f "luit -encoding eucKR $screen" 2>/dev/null || true
echo "wrote $picture"
