#!/bin/sh
# The demo with the real chain: ippeveprinter, CUPS's IPP Everywhere printer, with a tray and
# toner, behind a private CUPS scheduler's driverless queue; jobs from a few users, the paper
# running down and refilled, the queue paused and started, ScreenFeed writing the status file
# through the queue and the screen drawing it. One Ctrl-C stops it all and leaves nothing behind.
#
#   examples/printer-demo.sh [path/to/ScreenInterface [path/to/ScreenFeed]]
#                            (default: build/ScreenInterface and build/feed/ScreenFeed)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
SCREEN_FEED=${2:-$here/../build/feed/ScreenFeed}
if [ ! -x "$SCREEN_FEED" ]; then
  echo "$SCREEN_FEED is not built yet: install libcups2-dev, then cmake -S . -B build &&" \
       "cmake --build build" >&2
  exit 1
fi
command -v cupsd > /dev/null || PATH=$PATH:/usr/sbin
for tool in cupsd ippeveprinter dbus-daemon; do
  command -v $tool > /dev/null || { echo "$tool is missing: install the Debian packages" \
    "cups-daemon cups-client cups-ipp-utils dbus-daemon" >&2; exit 1; }
done
SCREEN_FEED=$(cd "$(dirname "$SCREEN_FEED")" && pwd)/$(basename "$SCREEN_FEED")
export SCREEN_FEED PATH
exec sh "$here/run-demo.sh" "${1:-$here/../build/ScreenInterface}" "$here/printer-demo.py"
