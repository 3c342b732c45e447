#!/usr/bin/env python3
"""Measures what forged cupsd signals cost ScreenFeed told by the system bus: senders run as
nobody, each flooding a private system bus (feed/testbed/private_bus.py) with cupsd's signals
(broadcasts and notifier events in turn, by feed/testbed/feed_kit.py's flood_as_nobody),
once naming the feed's own queue and once naming other queues, beside a private CUPS scheduler
(feed/testbed/private_cups.py) whose dbus notifier reaches the same bus. For each flood:
  - the feed's CPU over the flood, in % of one core, from /proc/PID/stat (and schedstat);
  - its wake-ups (context switches) a second, and the questions it asked the scheduler;
  - the latency of real changes made during the flood (the queue stopped and started), from
    the moment cupsdisable or cupsenable returns to the moment the status file shows it.
Needs root (the senders run as nobody; cupsd's notifier reaches the bus in a mount namespace).

Usage: bench/feed/forged_flood.py BUILD_DIR [--seconds S] [--senders N] [--per-second R]
       [--changes N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import cpu_seconds, percentile, threads_cpu_seconds, told_feed  # noqa: E402
from feed_kit import FORGED_SIGNALS, flood_as_nobody, wakeups  # noqa: E402
from private_cups import wait_for  # noqa: E402

EVENT_SECONDS = 10
# Queues that forged signals name when they name none of the feed's.
OTHER_QUEUES = ("office", "lab", "hall", "annex")
# The status file's line of the printer's stop flag.
STOP_LINE = 6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--per-second", type=int, default=1000)
    parser.add_argument("--changes", type=int, default=10)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("forged_flood.py: needs root, for senders run as nobody")
    sender = os.path.join(args.build, "feed", "tests", "signal_sender")
    with told_feed(args.build, "feed-flood-", notifier=True) as (cups, queue, feed):
        print(f"{args.senders} senders as nobody, {args.per_second} signals a second each, "
              f"{args.seconds:g} s a stretch")
        for name, queues in (("naming the feed's queue", (queue,)),
                             ("naming other queues", OTHER_QUEUES)):
            floods = flood_as_nobody(cups.env, args.seconds + args.changes + 2, args.senders,
                                     args.per_second, queues, sender)
            time.sleep(1)
            asked = cups.requests("Get-Printer-Attributes")
            used, exact = cpu_seconds(feed.pid), threads_cpu_seconds(feed.pid)
            woke = wakeups(feed.pid)
            start = time.monotonic()
            time.sleep(args.seconds)
            took = time.monotonic() - start
            share = (cpu_seconds(feed.pid) - used) / took * 100
            share_exact = (threads_cpu_seconds(feed.pid) - exact) / took * 100
            wakes = (wakeups(feed.pid) - woke) / took
            questions = (cups.requests("Get-Printer-Attributes") - asked) / took
            latencies = []
            for change in range(args.changes):
                stopping = change % 2 == 0
                time.sleep(0.5)
                cups.run("cupsdisable" if stopping else "cupsenable", queue)
                commanded = time.monotonic()
                wanted = "1" if stopping else "0"
                wait_for(lambda: (v := feed.values()) and len(v) > STOP_LINE
                         and v[STOP_LINE] == wanted, EVENT_SECONDS, "the change in the file")
                latencies.append(time.monotonic() - commanded)
            for process in floods:
                process.wait(timeout=60)
            print(f"  {name}: CPU {share:.2f} % of a core (schedstat {share_exact:.2f} %), "
                  f"{wakes:.0f} wake-ups/s, {questions:.2f} questions/s; "
                  f"{len(latencies)} real changes p50 {statistics.median(latencies):.3f} "
                  f"p95 {percentile(latencies, 0.95):.3f} max {max(latencies):.3f} s")
        # A flood that counts, as from cupsd's own user: the questions it costs.
        floods = [subprocess.Popen([sender, *FORGED_SIGNALS[0],
                                    str(int(args.seconds * args.per_second)),
                                    str(args.per_second), "0", queue], env=cups.env)]
        time.sleep(1)
        asked, start = cups.requests("Get-Printer-Attributes"), time.monotonic()
        floods[0].wait(timeout=args.seconds + 60)
        took = time.monotonic() - start
        time.sleep(0.5)
        print(f"  one sender as root, {args.per_second} a second for {took:.1f} s: "
              f"{(cups.requests('Get-Printer-Attributes') - asked) / took:.2f} questions/s")
        if feed.process.poll() is not None:
            print("the feed ended:", feed.process.returncode)


if __name__ == "__main__":
    main()
