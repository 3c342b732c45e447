#!/bin/sh
# Fails when groff has anything to say about the man page.
command -v groff >/dev/null || { echo "groff is missing: install the Debian package groff-base"; exit 1; }
warnings=$(groff -man -ww -z "$1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
warnings=$(groff -t -man -ww -z "$1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "man page: no warnings"
