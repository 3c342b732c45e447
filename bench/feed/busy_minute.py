#!/usr/bin/env python3
"""Measures ScreenFeed told by the system bus through a busy stretch at a private CUPS scheduler
(feed/testbed/private_cups.py) on a private system bus (feed/testbed/private_bus.py), its dbus
notifier reaching the bus as root: changes 0.15 to 0.8 s apart while a job prints, over and
over: a job queued and started, another queued behind it, the queue stopped and started, paper
out and back (the test backend's media-empty-error), the job behind cancelled, the job done.
Each change is timed from the moment its command returns to the moment the status file shows
it; the next command follows a random 0.15 to 0.8 s after the last, or as soon as the file shows
the last change if that takes longer. Also counts the feed's questions (Get-Printer-Attributes
in the access log) and its CPU.

Usage: bench/feed/busy_minute.py BUILD_DIR [--seconds S] [--seed N] [--gaps LEAST MOST]
"""

import argparse
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_kit import percentile, threads_cpu_seconds, told_feed  # noqa: E402

EVENT_SECONDS = 10
# The spacing of the changes, in seconds, unless --gaps says otherwise.
GAP_SECONDS = (0.15, 0.8)
# The status file's lines (tests/e2e/screen_model.py's FIELDS).
USER, PRINTING, STOPPED, RECHARGING, NEXT = 2, 5, 6, 7, 9


def changes(cups, queue, cycle):
    """A cycle's changes: (name, command, whether the file's values show it)."""
    first, behind = f"user{cycle}", f"next{cycle}"
    job = {}

    def paper_out():
        # The backend looks at its files every 20 ms: it reports the paper out before its
        # first page, and holds again after it.
        cups.set_control("hold-after", 1)
        cups.set_control("paper-out")
        cups.clear_control("hold")

    return [
        ("job started", lambda: job.update(first=cups.submit(first, 2)),
         lambda v: v[USER] == first and v[PRINTING] == "1"),
        ("another queued", lambda: job.update(next=cups.submit(behind, 1)),
         lambda v: v[NEXT] == behind),
        ("cupsdisable", lambda: cups.run("cupsdisable", queue), lambda v: v[STOPPED] == "1"),
        ("cupsenable", lambda: cups.run("cupsenable", queue),
         lambda v: v[STOPPED] == "0" and v[PRINTING] == "1"),
        ("paper out", paper_out, lambda v: v[RECHARGING] == "1"),
        ("paper back", lambda: cups.clear_control("paper-out"),
         lambda v: v[RECHARGING] == "0" and v[PRINTING] == "1"),
        ("next cancelled", lambda: cups.run("cancel", str(job["next"])), lambda v: v[NEXT] == "-"),
        ("job done", lambda: cups.clear_control("hold-after"),
         lambda v: v[USER] == "-" and v[PRINTING] == "0"),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--gaps", type=float, nargs=2, default=GAP_SECONDS)
    args = parser.parse_args()
    random.seed(args.seed)
    with told_feed(args.build, "feed-busy-", notifier=os.geteuid() == 0) as (cups, queue, feed):
        cups.set_control("page-seconds", 0)
        asked, cpu = cups.requests("Get-Printer-Attributes"), threads_cpu_seconds(feed.pid)
        start = time.monotonic()
        times, by_change = [], {}
        cycle = 0
        while time.monotonic() - start < args.seconds:
            cups.set_control("hold")
            commanded = time.monotonic()
            for name, command, shown in changes(cups, queue, cycle):
                time.sleep(max(0.0, commanded + random.uniform(*args.gaps) - time.monotonic()))
                command()
                commanded = time.monotonic()
                deadline = commanded + EVENT_SECONDS
                while True:
                    v = feed.values()
                    if len(v) > 10 and shown(v):
                        break
                    if time.monotonic() > deadline:
                        raise AssertionError(f"{name}: not in the file after {EVENT_SECONDS} s")
                    time.sleep(0.001)
                taken = time.monotonic() - commanded
                times.append(taken)
                by_change.setdefault(name, []).append(taken)
            cycle += 1
        took = time.monotonic() - start
        questions = cups.requests("Get-Printer-Attributes") - asked
        share = (threads_cpu_seconds(feed.pid) - cpu) / took * 100
        print(f"changes {args.gaps[0]:g} to {args.gaps[1]:g} s apart: "
              f"{len(times)} in {took:.0f} s ({cycle} cycles): p50 "
              f"{statistics.median(times):.3f} p95 {percentile(times, 0.95):.3f} "
              f"max {max(times):.3f} s; {questions / took:.2f} questions/s; "
              f"CPU {share:.2f} % of a core")
        print("by change, p50 / max (s): " + "; ".join(
            f"{name} {statistics.median(each):.3f} / {max(each):.3f}"
            for name, each in by_change.items()))
        if feed.lines():
            print("the feed said:", feed.lines()[:4])


if __name__ == "__main__":
    main()
