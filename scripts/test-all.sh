#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests, the end-to-end tests again against
# a build on musl and a 32-bit build, the fuzz target for a bounded time, and the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the package built twice and once with
# clang, the packages' units on a booted Debian in a container, then the long runs (the soak
# against each build, and the stops under stress). Each stage says what it does in
# one line as it starts. On a machine of 12 cores or more the stages that need no other run side
# by side, each with its output in a log (build-logs/) shown when it ends, without ctest's line a
# test (ctest gives each test the default signal actions back); the long runs come after the
# builds they test. The output of configuring and building
# goes to a log in the build folder, shown when a step fails. At its end, passed or failed, it
# fails when anything it started still runs (leftovers).
set -euo pipefail
# The orphans of what this run starts (a daemon that forks away, a container's init whose
# systemd-nspawn died) are handed to this shell rather than to the machine's init, so that the
# check at the end sees them: the script runs again as a child subreaper, which execve keeps.
if [ -z "${SCREEN_TEST_SUBREAPER:-}" ] && command -v python3 > /dev/null; then
  export SCREEN_TEST_SUBREAPER=1
  exec python3 -c 'import ctypes, os, sys
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("test-all: cannot become the subreaper of the run: " + os.strerror(ctypes.get_errno()))
os.execvp("bash", ["bash"] + sys.argv[1:])' "$0" "$@"
fi
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=8
logs=build-logs
side_by_side=$([ "$jobs" -ge 12 ] && echo yes || echo no)

# Runs a command with its output in a log, shown (its end) only when the command fails.
logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" > "$log" 2>&1; then
    tail -n 60 "$log"
    echo "failed: $*; the whole output is in $log"
    exit 1
  fi
}

# ctest in the build folder (ctest --test-dir needs CMake 3.20); a stage that runs no test fails.
run_tests() {
  local build=$1
  shift
  (cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@")
}

# The Python that CMake chose for the end-to-end tests (one with pexpect and psutil), which the
# soak and the stress script need too; python3 on PATH may be another.
python3() {
  "$(sed -n 's/^SCREEN_PYTHON:INTERNAL=//p' "$root/build/CMakeCache.txt")" "$@"
}

stage_build() {
  # Tests are asked for by name, so that a build folder configured before GoogleTest was
  # installed (the README's run command) builds them too, or stops at configure when it is
  # still missing.
  logged build/configure.log cmake -S . -B build -DSCREEN_WERROR=ON -DSCREEN_BENCHMARKS=ON \
    -DBUILD_TESTING=ON -DSCREEN_SANITIZE= -DSCREEN_FUZZ=OFF
  logged build/build.log cmake --build build -j "$jobs"
  run_tests build
}

stage_musl() {
  logged build-musl/configure.log cmake -S . -B build-musl -DSCREEN_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/musl-toolchain.cmake -DBUILD_TESTING=ON
  logged build-musl/build.log cmake --build build-musl -j "$jobs"
  run_tests build-musl -R '^e2e[.]'
}

stage_32_bit() {
  # 64-bit time for 32-bit programs comes with glibc 2.34; Debian 11's 2.31 has none to test.
  # The feed is left out: Debian 12's libsnmp-dev:i386 conflicts with the libsnmp-dev the other
  # stages build with (one is installed at a time), so the feed's 32-bit tests, SNMP's among
  # them, run in an i386 root instead: FRESH_ARCH=i386 scripts/fresh-machine.sh bookworm root test.
  local wide_time='#include <time.h>
static_assert(sizeof(time_t) == 8, "32-bit time");
int main() { return 0; }'
  if ! printf 'int main() { return 0; }\n' | g++ -m32 -x c++ -o /dev/null - > /dev/null 2>&1; then
    echo "skipped: no 32-bit compiler (the Debian package g++-multilib, on x86-64 machines)"
  elif ! printf '%s\n' "$wide_time" | g++ -m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -x c++ \
      -o /dev/null - > /dev/null 2>&1; then
    echo "skipped: this C library has no 64-bit time for 32-bit programs (glibc 2.34 or later has)"
  else
    logged build-32/configure.log cmake -S . -B build-32 -DCMAKE_CXX_FLAGS=-m32 \
      -DSCREEN_WERROR=ON -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    logged build-32/build.log cmake --build build-32 -j "$jobs"
    sh tests/wide-time-symbols.sh build-32/ScreenInterface
    run_tests build-32 -R '^e2e[.]'
  fi
}

fuzz_seconds=${FUZZ_SECONDS:-60}
stage_fuzz() {
  logged build-fuzz/configure.log env CXX=clang++ cmake -S . -B build-fuzz -DSCREEN_WERROR=ON \
    -DSCREEN_FUZZ=ON -DBUILD_TESTING=OFF -DSCREEN_SANITIZE=address,undefined
  logged build-fuzz/build.log cmake --build build-fuzz --target status_fuzz -j "$jobs"
  mkdir -p build-fuzz/corpus
  # A line every 15 seconds while it runs, with the inputs tried so far.
  (
    waited=0
    while sleep 15; do
      waited=$((waited + 15))
      echo "fuzz: $waited s of $fuzz_seconds, $(grep -o '^#[0-9]*' build-fuzz/fuzz.log | tail -n 1 | tr -d '#') inputs"
    done
  ) &
  local ticker=$!
  trap 'kill "$ticker" 2> /dev/null || true' EXIT
  if ! build-fuzz/fuzz/status_fuzz -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=10 \
      -print_final_stats=1 build-fuzz/corpus fuzz/corpus > build-fuzz/fuzz.log 2>&1; then
    tail -n 60 build-fuzz/fuzz.log
    echo "fuzz: a finding, kept by libFuzzer in the working directory"
    exit 1
  fi
  kill "$ticker"
  trap - EXIT
  grep -E '^stat::(number_of_executed_units|new_units_added)' build-fuzz/fuzz.log
  echo "fuzz: no finding"
}

stage_sanitize() {
  logged build-sanitize/configure.log cmake -S . -B build-sanitize -DSCREEN_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DSCREEN_SANITIZE=address,undefined
  logged build-sanitize/build.log cmake --build build-sanitize -j "$jobs"
  run_tests build-sanitize
  # The feed's threads (the IPP printers behind its queues, each connection's deadline guard)
  # under ThreadSanitizer, which cannot share a build with AddressSanitizer; any report fails.
  # clang has ThreadSanitizer for 64-bit targets alone: a 32-bit system (i386) goes without.
  if ! printf 'int main() { return 0; }\n' |
      clang++ -fsanitize=thread -x c++ -o /dev/null - > /dev/null 2>&1; then
    echo "skipped: ThreadSanitizer, which clang builds for 64-bit targets alone"
    return 0
  fi
  logged build-tsan/configure.log env CXX=clang++ cmake -S . -B build-tsan -DSCREEN_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DSCREEN_SANITIZE=thread -DSCREEN_FUZZ=OFF
  logged build-tsan/build.log cmake --build build-tsan -j "$jobs" \
    --target ScreenFeed ScreenInterface signal_sender
  # The reports and the suppressions lie where the feed run as nobody reaches them, which a
  # clone in root's home is not: there ThreadSanitizer ends the feed at its start.
  tsan=$(mktemp -d "${TMPDIR:-/tmp}/screen-tsan.XXXXXX")
  trap 'rm -rf "$tsan"' EXIT
  chmod 755 "$tsan"
  mkdir -m 1777 "$tsan/reports"
  install -m 644 tests/tsan.supp "$tsan/tsan.supp"
  # ThreadSanitizer runs a thread of its own, which the count of the feed's threads would see,
  # and makes the feed several times slower, which the bound on its CPU under an SNMP flood
  # would see: those two run in the other stages.
  TSAN_OPTIONS="log_path=$tsan/reports/race suppressions=$tsan/tsan.supp" \
    run_tests build-tsan -R '^feed[.]e2e[.]' \
    -E '^feed[.]e2e[.](ThreadsOfARoom|SnmpForgers)[.]'
  # A report's file holds "WARNING: ThreadSanitizer:". Without llvm-symbolizer (the package
  # llvm, which the test command leaves out: run as nobody on a clone in root's home, it would
  # say on the feed's standard error that it cannot read the feed), a report that the
  # suppressions drop still leaves the sanitizer's own warnings in a file: shown, and no report.
  if [ -n "$(ls "$tsan/reports")" ]; then
    cat "$tsan"/reports/*
    if grep -q 'ThreadSanitizer:' "$tsan"/reports/*; then
      echo "ThreadSanitizer reported what is above"
      exit 1
    fi
  fi
  echo "ThreadSanitizer: no report over the feed's end-to-end tests"
}

stage_package() {
  sh tests/reproducible-package.sh
  # clang's build links as GCC's does: the screen's package depends on the C library alone.
  logged build-clang/configure.log env CXX=clang++ cmake -S . -B build-clang -DSCREEN_WERROR=ON \
    -DBUILD_TESTING=OFF -DSCREEN_SANITIZE= -DSCREEN_FUZZ=OFF
  logged build-clang/build.log cmake --build build-clang -j "$jobs"
  logged build-clang/install-test.log sh tests/install-test.sh build-clang
  grep -E '^[a-z]+: Depends:|same files' build-clang/install-test.log
}

stage_container() {
  sh tests/container/service-test.sh build-container
}

stage_long_runs() {
  # The soak against each build that the stages before made, side by side.
  local soaks=() build
  for build in build build-musl build-32 build-sanitize; do
    [ -x "$build/ScreenInterface" ] || continue
    (cd tests/e2e && SCREEN_BINARY="$root/$build/ScreenInterface" PYTHONDONTWRITEBYTECODE=1 \
       python3 -m unittest soak > "$root/$build/soak.log" 2>&1) &
    soaks+=("$!:$build")
  done
  local soak failed=0
  for soak in "${soaks[@]}"; do
    if wait "${soak%%:*}"; then
      echo "soak: 20,000 passes of ${soak#*:}/ScreenInterface, descriptors and memory flat"
    else
      cat "${soak#*:}/soak.log"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
  python3 scripts/stress-stops.py --presses 300 --interrupts 300 --kills 2000 --load 2 \
    build/ScreenInterface
}

# Each stage: its number, what it does, and the function that does it.
descriptions=(
  [1]="build with warnings as errors, and every test"
  [2]="build on musl and run the end-to-end tests against it"
  [3]="a 32-bit build (g++ -m32) with 64-bit time, and the end-to-end tests against it"
  [4]="fuzz the reader and the panel for $fuzz_seconds seconds"
  [5]="build and test under AddressSanitizer and UndefinedBehaviorSanitizer, the feed under ThreadSanitizer"
  [6]="two package builds in two folders give the same .deb, and clang's packages pass as GCC's"
  [7]="the units on a booted Debian of this release: reboots, kills, cupsd late or stopped, the sandbox"
  [8]="the long runs: the soak against each build, then Ctrl-Z, Ctrl-C and kills under load"
)
functions=([1]=stage_build [2]=stage_musl [3]=stage_32_bit [4]=stage_fuzz [5]=stage_sanitize
           [6]=stage_package [7]=stage_container [8]=stage_long_runs)

announce() {
  echo "== $1/$stages, at ${SECONDS} s: ${descriptions[$1]}"
}

# Ends a process and everything it started.
end_tree() {
  local child
  for child in $(pgrep -P "$1"); do end_tree "$child"; done
  kill "$1" 2> /dev/null || true
}

# Starts stages in the background, each with its output in its log; then waits for them in
# turn, showing each one's output without ctest's line a test, and stops at the first failure.
run_side_by_side() {
  local number pids=()
  mkdir -p "$logs"
  for number in "$@"; do
    announce "$number"
    ( "${functions[$number]}" ) > "$logs/stage-$number.log" 2>&1 &
    pids[$number]=$!
  done
  for number in "$@"; do
    if wait "${pids[$number]}"; then
      grep -Ev '^ *Start +[0-9]+:|^ *[0-9]+/[0-9]+ Test +#' "$logs/stage-$number.log" |
        sed "s|^|   $number: |"
    else
      tail -n 80 "$logs/stage-$number.log"
      echo "stage $number failed at ${SECONDS} s; its whole output is in $logs/stage-$number.log"
      for other in "${pids[@]}"; do end_tree "$other"; done
      exit 1
    fi
  done
}

# What this run started that still runs, a line each (process id and command line): every
# process below this shell, the orphans handed to it among them, but for zombies and the shell
# that reads them (a command substitution's).
leftovers() {
  local stat line rest pid ppid p
  local -A parent=()
  for stat in /proc/[0-9]*/stat; do
    read -r line 2> /dev/null < "$stat" || continue
    # The command's name may hold spaces and parentheses; the state and parent follow its ")".
    rest=${line##*) }
    [ "${rest%% *}" = Z ] && continue
    rest=${rest#* }
    ppid=${rest%% *}
    pid=${stat#/proc/}
    parent[${pid%/stat}]=$ppid
  done
  for pid in "${!parent[@]}"; do
    [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] || continue
    p=${parent[$pid]}
    while [ "$p" != "$$" ] && [ "$p" != "$BASHPID" ] && [ -n "${parent[$p]:-}" ]; do
      p=${parent[$p]}
    done
    [ "$p" = "$$" ] || continue
    line=$(tr '\0' ' ' 2> /dev/null < "/proc/$pid/cmdline") || continue
    echo "$pid ${line:-[$(cat "/proc/$pid/comm" 2> /dev/null)]}"
  done
}

# At the end, passed or failed: what still runs a few seconds after is said, ended, and fails
# the run. SIGKILL to a container's init ends its whole PID namespace.
check_leftovers() {
  local status=$? waited=0 left
  trap - EXIT
  left=$(leftovers)
  while [ -n "$left" ] && [ "$waited" -lt 10 ]; do
    sleep 0.5
    waited=$((waited + 1))
    left=$(leftovers)
  done
  if [ -n "$left" ]; then
    echo "left running by this run (now killed):"
    echo "$left" | sed 's/^/  /'
    echo "$left" | while read -r pid _; do kill -KILL "$pid" 2> /dev/null || true; done
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}
trap check_leftovers EXIT

# The terminal tests need luit; say so now rather than after the slow stages.
sh examples/check-luit.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root: the end-to-end tests with dash, bash, BusyBox ash, mksh, posh, yash" \
       "and zsh mounted over /bin/sh, and the zone file mounted over /etc/localtime" \
       "(a mount namespace of the test's own); they run with this machine's /bin/sh alone"
  echo "skipped: needs root: the feed's tests of an SNMP printer (port 161, where only root" \
       "may serve a port below net.ipv4.ip_unprivileged_port_start), of a dnssd:// printer (the" \
       "mDNS responder's mount namespace) and of another user (its signals, its files in a" \
       "room's folder, the feed run as nobody); the rest of the feed's tests run as this user"
fi
# The system's python3 asks, since the one CMake chooses needs a configured build.
agent=$(cd feed/testbed && command python3 -c 'import private_snmp
print(private_snmp.agent_broken() or "")' 2> /dev/null || true)
[ -z "$agent" ] || echo "skipped: the feed's tests of an SNMP printer: $agent"

if [ "$side_by_side" = yes ]; then
  run_side_by_side 1 2 3 4 5 6 7
  # Alone, so in the foreground, with its output as it comes.
  announce 8
  stage_long_runs
else
  # Each in a shell of its own, as side by side, so that a stage's traps stay its own.
  for number in 1 2 3 4 5 6 7 8; do
    announce "$number"
    ( "${functions[$number]}" )
  done
fi
echo "== every stage passed in ${SECONDS} s"
