#!/bin/sh
# Succeeds when luit can show the screen's EUC-KR on a UTF-8 terminal; otherwise says what is
# missing and the command that installs it, and fails.
if ! command -v luit > /dev/null 2>&1; then
  missing="luit"
elif [ ! -e /usr/share/fonts/X11/encodings/large/ksc5601.1987-0.enc.gz ]; then
  missing="luit's EUC-KR table"
else
  exit 0
fi
echo "$missing is not installed, so the border cannot show on this UTF-8 terminal." >&2
echo "Install it with: sudo apt-get install x11-utils xfonts-encodings" >&2
exit 1
