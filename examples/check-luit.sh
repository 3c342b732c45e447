#!/bin/sh
# Succeeds when luit turns the screen's EUC-KR into UTF-8 (the top left corner of KS X 1001 into
# U+250C); otherwise says what is missing and the command that installs it, and fails.
#
#   check-luit.sh [--quiet]      --quiet: fail without a word
corner=$(printf '\246\243\n' | LC_ALL=C.UTF-8 timeout 10 luit -encoding eucKR -c 2>/dev/null)
[ "$corner" != "$(printf '\342\224\214')" ] || exit 0
[ "${1:-}" != --quiet ] || exit 1
if command -v luit > /dev/null 2>&1; then
  echo "luit is there but cannot convert EUC-KR, so the border cannot show on a UTF-8 terminal." >&2
else
  echo "luit is not installed, so the border cannot show on a UTF-8 terminal." >&2
fi
echo "Install it with: sudo apt-get install luit" >&2
exit 1
