#!/bin/sh
# Takes the README's pictures of the screen as a user sees it: xterm under Xvfb, dark, without a
# scroll bar, DejaVu Sans Mono with NanumGothicCoding for the Hangul, the screen through luit
# under C.UTF-8. The status file walks through the demo writer's states, one frame each; the
# screen clears and redraws without pause, so each frame is the capture of the window with the
# most ink among several, the one where a whole panel stands. Writes the frames as an animated
# GIF that loops.
#
#   scripts/screenshot.sh [build/ScreenInterface [docs/screenshot.gif]]
#
# Needs the packages that `scripts/install-deps.sh shot` installs. Ends only what it started,
# by process id.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
screen=$(realpath "${1:-$here/build/ScreenInterface}")
picture=$(realpath -m "${2:-$here/docs/screenshot.gif}")
scratch=$(mktemp -d)
server=
terminal=
cleanup() {
  for pid in $terminal $server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# Xvfb picks a free display and names it on the descriptor it is given.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$scratch/display" \
  > "$scratch/xvfb.log" 2>&1 &
server=$!
for _ in $(seq 50); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { cat "$scratch/xvfb.log" >&2; exit 1; }
DISPLAY=:$(cat "$scratch/display")
export DISPLAY

mkdir "$scratch/work"
# The states in the demo writer's order, each from the middle of its three steps.
steps="1 4 7 10 13 16"
write_step() {
  sh "$here/examples/demo-writer.sh" --print "$1" > "$scratch/work/.next"
  mv -f "$scratch/work/.next" "$scratch/work/Screen_Interface.txt"
}
write_step 1

# The terminal's cursor is hidden first (DECTCEM): below the panel it is only a stray box.
# shellcheck disable=SC2016
(cd "$scratch/work" && TZ=UTC exec xterm -geometry 38x11 -b 12 +sb -bg '#1c1c1c' -fg '#d8d8d8' \
  -fa 'DejaVu Sans Mono' -fd 'NanumGothicCoding' -fs 14 -title ScreenInterface \
  -e sh -c 'echo "$WINDOWID" > ../window && printf "\033[?25l" &&
            exec env LC_ALL=C.UTF-8 luit -encoding eucKR "$0"' "$screen") \
  > "$scratch/xterm.log" 2>&1 &
terminal=$!
for _ in $(seq 50); do [ -s "$scratch/window" ] && break; sleep 0.1; done
[ -s "$scratch/window" ] || { cat "$scratch/xterm.log" >&2; exit 1; }
window=$(cat "$scratch/window")
sleep 1

for step in $steps; do
  write_step "$step"
  sleep 0.5
  for n in 1 2 3 4 5 6 7 8; do
    import -window "$window" "$scratch/step$step-$n.png"
  done
  best=$(for n in 1 2 3 4 5 6 7 8; do
    printf '%s %s\n' "$(convert "$scratch/step$step-$n.png" -colorspace Gray -format '%[fx:mean]' info:)" "$n"
  done | sort -rn | head -n 1 | cut -d' ' -f2)
  cp "$scratch/step$step-$best.png" "$scratch/frame$step.png"
done

frames=
for step in $steps; do frames="$frames $scratch/frame$step.png"; done
# One word a frame.
# shellcheck disable=SC2086
convert -delay 150 -loop 0 $frames -layers Optimize "$picture"
echo "wrote $picture"
