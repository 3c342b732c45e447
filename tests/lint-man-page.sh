#!/bin/sh
# Fails when groff has anything to say about the man page, rendered as man renders it (through
# tbl, which the page's first line asks for) on a terminal with and without Unicode, or when a
# page with a table lacks that first line. Holds for groff 1.22 and 1.23, whose man macros warn
# about a table that tbl has not seen.
command -v groff >/dev/null || { echo "groff is missing: install the Debian package groff-base"; exit 1; }
page=$1
if grep -q '^\.TS' "$page" && ! head -n 1 "$page" | grep -q "^'\\\\\" t\$"; then
  echo "$page: a table, but the first line is not '\\\" t, so man would not run tbl"
  exit 1
fi
for device in utf8 ascii; do
  warnings=$(groff -t -man -ww -z -T"$device" "$page" 2>&1)
  [ -z "$warnings" ] || { echo "groff -T$device: $warnings"; exit 1; }
done
echo "man page: no warnings ($(groff --version | head -n 1))"
