#!/usr/bin/env python3
"""Measures what one pass of the screen costs beyond the floor that clear sets.

Runs the built screen and the clear-only loop (bench/ClearOnly.cpp) on pseudo-terminals with the
real clear, and prints a table:
  - instructions per pass in the program's own process (valgrind --tool=callgrind, over two
    run lengths so that start-up cancels out), less the same for the clear-only loop;
  - heap allocations per pass (valgrind's heap summary over two run lengths);
  - write calls per pass (strace);
  - passes per second against the clear-only loop, side by side and interleaved;
  - the largest resident memory.

Usage: bench/measure.py BUILD_DIR   (a build configured with -DSCREEN_BENCHMARKS=ON)
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import pexpect
import psutil

STATUS = b"120\n3500\nkim\n3\n10\n1\n0\n0\n0\nlee\n5\n"
ENV = {"PATH": "/usr/bin:/bin", "TERM": "xterm", "TZ": "UTC", "LC_ALL": "C"}


def clear_sequence():
    return subprocess.run(["clear"], env=ENV, capture_output=True, check=True).stdout


CLEAR = clear_sequence()


class PtyRun:
    """A command on a new pseudo-terminal whose output is read and whose passes are counted."""

    def __init__(self, argv, cwd):
        self.child = pexpect.spawn(argv[0], argv[1:], cwd=cwd, env=ENV, echo=False)
        self.pid = self.child.pid
        self.passes = 0
        self.tail = b""

    def pump(self, timeout):
        try:
            data = self.tail + self.child.read_nonblocking(1 << 16, timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            return
        self.passes += data.count(CLEAR)
        self.tail = data[-(len(CLEAR) - 1):]

    def run_passes(self, count, limit=300):
        deadline = time.monotonic() + limit
        while self.passes < count:
            if time.monotonic() > deadline:
                raise SystemExit("only %d passes in %d s" % (self.passes, limit))
            self.pump(1)

    def run_for(self, seconds):
        start_passes = self.passes
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.pump(left)
        return (self.passes - start_passes) / seconds

    def stop(self, traced=False):
        """Ends the program; a traced one is ended directly, and its tracer then ends too."""
        target = psutil.Process(self.pid).children()[0].pid if traced else self.pid
        os.kill(target, signal.SIGTERM)
        while self.child.isalive():
            self.pump(0.05)
        self.child.close()


def callgrind_instructions(program, cwd, passes):
    out = os.path.join(cwd, "callgrind.out")
    run = PtyRun(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, program], cwd)
    run.run_passes(passes)
    counted = run.passes
    run.stop()
    with open(out) as profile:
        total = int(re.search(r"^summary: (\d+)", profile.read(), re.M).group(1))
    os.remove(out)
    return total, counted


def heap_allocations(program, cwd, passes):
    log = os.path.join(cwd, "memcheck.log")
    run = PtyRun(["valgrind", "--log-file=" + log, program], cwd)
    run.run_passes(passes)
    counted = run.passes
    run.stop()
    with open(log) as report:
        allocs = int(re.search(r"total heap usage: ([\d,]+) allocs", report.read())
                     .group(1).replace(",", ""))
    os.remove(log)
    return allocs, counted


def per_pass(measure, program, cwd, short, long):
    first, first_passes = measure(program, cwd, short)
    second, second_passes = measure(program, cwd, long)
    return (second - first) / (second_passes - first_passes)


def writes_per_pass(program, cwd, passes):
    log = os.path.join(cwd, "strace.log")
    run = PtyRun(["strace", "-o", log, "-e", "trace=write", program], cwd)
    run.run_passes(passes)
    counted = run.passes
    run.stop(traced=True)
    with open(log) as calls:
        writes = sum(1 for line in calls if line.startswith("write("))
    os.remove(log)
    return writes / counted


def rates(screen, floor, cwd, rounds=5, seconds=2.0):
    screen_rates, floor_rates = [], []
    for _ in range(rounds):
        for program, found in ((screen, screen_rates), (floor, floor_rates)):
            run = PtyRun([program], cwd)
            run.run_for(0.3)  # past start-up
            found.append(run.run_for(seconds))
            run.stop()
    return statistics.median(screen_rates), statistics.median(floor_rates)


def peak_resident_kb(program, cwd, passes=3000):
    run = PtyRun([program], cwd)
    run.run_passes(passes)
    with open("/proc/%d/status" % run.pid) as status:
        peak = int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M).group(1))
    run.stop()
    return peak


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    screen = os.path.join(build, "ScreenInterface")
    floor = os.path.join(build, "bench", "clear_only")
    for tool in ("valgrind", "strace", "clear"):
        if shutil.which(tool, path=ENV["PATH"]) is None:
            raise SystemExit("%s is missing" % tool)
    for program in (screen, floor):
        if not os.access(program, os.X_OK):
            raise SystemExit("%s is missing: build with -DSCREEN_BENCHMARKS=ON" % program)
    cwd = tempfile.mkdtemp(prefix="screen-measure-")
    try:
        with open(os.path.join(cwd, "Screen_Interface.txt"), "wb") as status:
            status.write(STATUS)
        short, long = 100, 600
        own = per_pass(callgrind_instructions, screen, cwd, short, long)
        base = per_pass(callgrind_instructions, floor, cwd, short, long)
        allocations = per_pass(heap_allocations, screen, cwd, short, long)
        writes = writes_per_pass(screen, cwd, 500)
        screen_rate, floor_rate = rates(screen, floor, cwd)
        peak = peak_resident_kb(screen, cwd)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)

    rows = [
        ("instructions per pass, own work", "%.0f" % (own - base), "at most 4000"),
        ("  (screen / clear-only loop)", "%.0f / %.0f" % (own, base), ""),
        ("heap allocations per pass", "%.2f" % allocations, "0"),
        ("write calls per pass", "%.2f" % writes, "1"),
        ("passes per second (screen / loop)", "%.0f / %.0f" % (screen_rate, floor_rate), ""),
        ("  ratio", "%.3f" % (screen_rate / floor_rate), "at least 0.98"),
        ("peak resident memory", "%d kB" % peak, "at most 2048 kB"),
    ]
    width = max(len(row[0]) for row in rows)
    print("%-*s  %-15s  %s" % (width, "figure", "measured", "goal"))
    for name, value, goal in rows:
        print("%-*s  %-15s  %s" % (width, name, value, goal))


if __name__ == "__main__":
    main()
