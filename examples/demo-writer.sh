#!/bin/sh
# Plays a printer at a human pace: writes Screen_Interface.txt in the working directory about
# once a second. Paper and ink run down and are recharged, users come and go (some with
# Hangul names in EUC-KR), and every state of the panel shows in turn.
#
#   demo-writer.sh            write a new status file every DEMO_INTERVAL seconds (1) until
#                             interrupted
#   demo-writer.sh --print N  print the status file of step N and write nothing
#
# Each file is written to a temporary file in the same folder and renamed into place, so a
# reader never sees half a file. Ctrl-C or SIGTERM stops it and removes the temporary file.
set -eu

interval=${DEMO_INTERVAL:-1}

# The users, EUC-KR bytes for the Hangul ones: 박서연하, 김민수, 이지은.
user() {
  case $(($1 % 6)) in
    0) printf 'kim' ;;
    1) printf '\271\332\274\255\277\254\307\317' ;;
    2) printf 'lee' ;;
    3) printf '\261\350\271\316\274\366' ;;
    4) printf 'park' ;;
    5) printf '\300\314\301\366\300\272' ;;
  esac
}

# The flags printing, stop printer, recharging and stopping of each state in turn: Printing,
# Waiting, Recharging, StopPrinter, Stopping, and both printing and stopping (no state line).
flags() {
  case $(($1 % 6)) in
    0) printf '1\n0\n0\n0\n' ;;
    1) printf '0\n0\n0\n0\n' ;;
    2) printf '0\n0\n1\n0\n' ;;
    3) printf '0\n1\n0\n1\n' ;;
    4) printf '0\n0\n0\n1\n' ;;
    5) printf '1\n0\n0\n1\n' ;;
  esac
}

# Step N: each state lasts three steps, each user a job of six; paper and ink run down and
# are full again after a recharge.
status_at() {
  step=$1
  job=$((step / 6))
  total=$((6 + job % 4 * 3))
  printf '%d\n%d\n' $((250 - step % 24 * 10)) $((3500 - step % 24 * 140))
  user "$job"
  printf '\n%d\n%d\n' $((step % 6 * total / 6)) "$total"
  flags $((step / 3))
  user $((job + 1))
  printf '\n%d\n' $((5 + (job + 1) % 4 * 3))
}

if [ "${1:-}" = "--print" ]; then
  status_at "$2"
  exit 0
fi

temporary=".Screen_Interface.txt.$$"
sleeper=
stopped=
# The sleep runs in the background so that a signal ends the writer at once, not after it.
# The temporary file is removed here rather than left to the EXIT trap: a second stop signal
# (the demo's kill after a hangup) that comes as the writer begins to exit has its trap run
# before the EXIT trap's commands, and that trap's exit skips them.
stop() {
  trap '' HUP INT TERM
  stopped=$1
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true  # it may have just ended
  rm -f "$temporary"
  exit "$1"
}
# The status is given again, since mksh would end with the trap's own when a trap's exit runs
# it; and a stop's own, since zsh gives the EXIT trap a status of -3 when the signal came while
# a function ran.
trap 'ended=${stopped:-$?}; rm -f "$temporary"; exit "$ended"' EXIT
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM

step=0
while :; do
  status_at "$step" > "$temporary"
  mv -f "$temporary" Screen_Interface.txt
  step=$((step + 1))
  sleep "$interval" &
  sleeper=$!
  wait "$sleeper"
  sleeper=
done
