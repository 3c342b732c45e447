#!/bin/sh
# Checks the units as systemd-analyze sees them: verify has nothing to say of an instance of each,
# and each unit's exposure, as security works it out from the file, is the one its heading
# claims, the feed's at most 3.0. The units are the build's install tree's, with their programs
# and man pages found there. An instance for a printer's URI is tried on a booted system
# (tests/container), since verify takes the colon in its name for the one of FILE:ALIAS.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/usr" > /dev/null
units="$scratch/units"
mkdir "$units"
for unit in "$scratch"/usr/lib/systemd/system/*.service; do
  sed "s|/usr/bin/|$scratch/usr/bin/|g" "$unit" > "$units/$(basename "$unit")"
done
export MANPATH="$scratch/usr/share/man"
instances="screeninterface@tty1.service"
[ ! -f "$units/screenfeed@.service" ] || instances="$instances screenfeed@office.service screenfeed.service"
failed=0
for instance in $instances; do
  said=$(cd "$units" && systemd-analyze verify "./$instance" 2>&1) || failed=1
  if [ -n "$said" ] || [ "$failed" -ne 0 ]; then
    echo "systemd-analyze verify $instance:"
    echo "$said"
    exit 1
  fi
  template="$units/$(echo "$instance" | sed 's/@.*\./@./')"
  claim=$(sed -n 's/^# systemd-analyze security: exposure \([0-9.]*\)$/\1/p' "$template")
  found=$(cd "$units" && systemd-analyze security --offline=yes "./$instance" 2>&1 |
          sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
  echo "$instance: verify says nothing; exposure $found, claimed ${claim:-nothing}"
  [ -n "$found" ] && [ "$found" = "$claim" ] || { echo "the exposure is not the one claimed"; exit 1; }
  case $instance in
    screenfeed*) awk -v e="$found" 'BEGIN { exit !(e <= 3.0) }' ||
                    { echo "the feed's exposure is above 3.0"; exit 1; } ;;
  esac
done
