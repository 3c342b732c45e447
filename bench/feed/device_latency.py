#!/usr/bin/env python3
"""Measures ScreenFeed through a driverless CUPS queue on an IPP Everywhere printer
(ippeveprinter, feed/testbed/private_printer.py), beside `watch -n1 lpstat -o -p QUEUE`, in one
run: the latency of each change while the printer prints (a job started, a page done, a tray
emptied and refilled, toner out and replaced, the job done at the printer, cupsdisable,
cupsenable) and of each change at the idle printer (a tray emptied and refilled, toner out and
replaced, the printer switched off and on), from the moment the change was made to the moment
the status file shows it, or an lpstat run prints it; then each one's CPU while all is idle.

Usage: bench/feed/device_latency.py BUILD_DIR [--cycles N] [--idle SECONDS]
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import Watch, cpu_seconds, cpu_seconds_exact, percentile  # noqa: E402
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, wait_for  # noqa: E402
from private_printer import PrivatePrinter  # noqa: E402

EVENT_SECONDS = 10
# What lpstat never shows (pages, trays, toner, a printer switched off) is looked for this long.
UNSHOWN_SECONDS = 2.5
# The status file's values by line: paper, ink, user, done, total, then the four flags.
PAPER, INK, USER, DONE, PRINTING, STOP, RECHARGING = 0, 1, 2, 3, 5, 6, 7


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--idle", type=float, default=60)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="feed-device-bench-")
    os.chmod(folder, 0o755)
    bus = PrivateBus(os.path.join(folder, "bus")).start()
    printer = PrivatePrinter(os.path.join(folder, "printer"), bus=bus).start()
    cups = PrivateCups(os.path.join(folder, "cups"), bus=bus).start()
    feed = watch = None
    try:
        queue = cups.add_queue("office", device=printer.uri, model="everywhere")
        status = os.path.join(folder, "Screen_Interface.txt")
        feed = subprocess.Popen([os.path.join(args.build, "feed", "ScreenFeed"), "--file",
                                 status, queue], env=cups.env)
        watch = Watch(cups, queue, folder)
        os.set_blocking(watch.master, False)
        wait_for(lambda: os.path.exists(status) and watch.runs(), EVENT_SECONDS, "both running")

        def shows(test):
            with open(status) as f:
                return test(f.read().split("\n"))

        times = {"busy": ([], []), "idle": ([], [])}
        unshown = {"busy": 0, "idle": 0}

        def measure(kind, action, in_file, in_lpstat=None):
            time.sleep(random.uniform(0, 1))
            wall = time.time()
            action()
            made, made_wall = time.monotonic(), time.time()
            wait_for(lambda: shows(in_file), EVENT_SECONDS, "the file")
            times[kind][0].append(time.monotonic() - made)
            try:
                found = wait_for(lambda: in_lpstat and next(
                    (t for t, out in watch.runs() if t >= wall and in_lpstat(out)), None),
                    EVENT_SECONDS if in_lpstat else UNSHOWN_SECONDS, "lpstat")
                times[kind][1].append(max(0.0, found - made_wall))
            except AssertionError:
                unshown[kind] += 1
            watch.drain()

        def busy(*event):
            measure("busy", *event)

        def idle(*event):
            measure("idle", *event)

        printer.set_control("page-seconds", 0.05)
        for cycle in range(args.cycles):
            user = f"user{cycle}"
            printer.set_control("hold-after", 1)
            busy(lambda: cups.submit(user, 3, queue=queue),
                 lambda v: v[USER] == user and v[PRINTING] == "1",
                 lambda out: "now printing" in out and user in out)
            busy(lambda: printer.set_control("hold-after", 2), lambda v: v[DONE] == "2")
            busy(lambda: printer.set_trays(main=0),
                 lambda v: v[PAPER] == "0" and v[RECHARGING] == "1")
            busy(lambda: printer.set_trays(main=100),
                 lambda v: v[PAPER] == "100" and v[PRINTING] == "1")
            busy(lambda: printer.set_supplies(toner=0),
                 lambda v: v[INK] == "0" and v[RECHARGING] == "1")
            busy(lambda: printer.set_supplies(toner=75),
                 lambda v: v[INK] == "75" and v[PRINTING] == "1")
            busy(lambda: printer.clear_control("hold-after"),
                 lambda v: v[USER] == "-" and v[PRINTING] == "0",
                 lambda out: "is idle" in out)
            wait_for(lambda: cups.job_states().strip() == "", EVENT_SECONDS, "the queue idle")

            printer.set_control("hold-after", 1)
            second = user + "b"
            busy(lambda: cups.submit(second, 3, queue=queue),
                 lambda v: v[USER] == second and v[PRINTING] == "1",
                 lambda out: "now printing" in out and second in out)
            busy(lambda: cups.run("cupsdisable", queue), lambda v: v[STOP] == "1",
                 lambda out: "disabled" in out)
            busy(lambda: cups.run("cupsenable", queue),
                 lambda v: v[PRINTING] == "1" and v[STOP] == "0",
                 lambda out: "now printing" in out)
            printer.clear_control("hold-after")
            cups.run("cancel", "-a", queue)
            wait_for(lambda: cups.job_states().strip() == "" and shows(
                lambda v: v[USER] == "-" and v[PRINTING] == "0"), EVENT_SECONDS * 2, "all idle")

            idle(lambda: printer.set_trays(main=0), lambda v: v[PAPER] == "0")
            idle(lambda: printer.set_trays(main=100), lambda v: v[PAPER] == "100")
            idle(lambda: printer.set_supplies(toner=0), lambda v: v[INK] == "0")
            idle(lambda: printer.set_supplies(toner=75), lambda v: v[INK] == "75")
            idle(printer.stop, lambda v: v[STOP] == "1")
            idle(printer.start, lambda v: v[STOP] == "0" and v[PAPER] == "100")

        for kind, title in (("busy", "while printing"), ("idle", "at the idle printer")):
            feed_times, watch_times = times[kind]
            print(f"latency {title}, {len(feed_times)} changes (s):  p50     p95     max")
            print(f"  ScreenFeed           {statistics.median(feed_times):7.3f} "
                  f"{percentile(feed_times, 0.95):7.3f} {max(feed_times):7.3f}")
            if watch_times:
                print(f"  watch -n1 lpstat     {statistics.median(watch_times):7.3f} "
                      f"{percentile(watch_times, 0.95):7.3f} {max(watch_times):7.3f}"
                      f"   ({len(watch_times)} shown, {unshown[kind]} never shown)")
            else:
                print(f"  watch -n1 lpstat     none of the {unshown[kind]} changes shown")

        feed_cpu, watch_cpu = cpu_seconds_exact(feed.pid), cpu_seconds(watch.pid, children=True)
        time.sleep(args.idle)
        watch.drain()
        feed_idle = (cpu_seconds_exact(feed.pid) - feed_cpu) / args.idle * 100
        watch_idle = (cpu_seconds(watch.pid, children=True) - watch_cpu) / args.idle * 100
        print(f"idle CPU over {args.idle:.0f} s, in % of one core: ScreenFeed {feed_idle:.3f}, "
              f"watch -n1 lpstat {watch_idle:.3f} (the scheduler's and printer's not counted)")
    finally:
        if watch:
            watch.stop()
        if feed:
            feed.terminate()
            feed.wait()
        cups.remove()
        printer.remove()
        bus.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
