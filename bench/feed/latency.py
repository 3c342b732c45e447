#!/usr/bin/env python3
"""Measures ScreenFeed told by the system bus, ScreenFeed on a machine without one (asking every
interval), and what a user runs today, `watch -n1 lpstat -o -p QUEUE`, side by side in one run
against one private CUPS scheduler (feed/testbed/private_cups.py) on a private system bus
(feed/testbed/private_bus.py); as root, the scheduler's dbus notifier reaches that bus too:
  - latency: from the moment a CUPS command returns (a job queued and started, one queued behind
    it and cancelled, the queue stopped and started, the last job done) to the moment each
    status file shows it, and to the moment an lpstat run under watch prints it (found through a
    stand-in lpstat on watch's PATH that runs the real one and notes when and what it printed);
  - which of cupsd's signals told of each change (dbus-monitor on the bus): its broadcast, and
    the events of the feed's dbus:// subscription;
  - idle CPU: each one alone over an idle stretch, and the scheduler's (with its notifier) beside
    it and with nothing asking it;
  - the scheduler restarted under the told feed: from cupsd answering again to the file showing
    the queue again;
  - the bus killed under the feed: the latency after it, and what the feed said;
  - memory: the told feed's resident memory over a soak with a job every two seconds.

Usage: bench/feed/latency.py BUILD_DIR [--cycles N] [--idle SECONDS] [--soak SECONDS]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import (EVENT_SECONDS, Feed, Watch, cpu_seconds, cpu_seconds_exact,  # noqa: E402
                       family_cpu_seconds, percentile, rss_kib)
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, wait_for  # noqa: E402

class Monitor:
    """dbus-monitor on the bus for cupsd's two interfaces, each signal's wall clock time noted."""

    INTERFACES = ("com.redhat.PrinterSpooler", "org.cups.cupsd.Notifier")

    def __init__(self, bus, folder):
        self.path = os.path.join(folder, "monitor.log")
        rules = [f"type='signal',interface='{name}'" for name in self.INTERFACES]
        self.process = subprocess.Popen(["dbus-monitor", "--address", bus.address, "--monitor",
                                         *rules], stdout=open(self.path, "w"),
                                        stderr=subprocess.DEVNULL)

    def signals(self):
        """(wall clock time, interface) of each signal so far."""
        found = []
        with open(self.path) as f:
            for line in f:
                if line.startswith("signal "):
                    fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
                    found.append((float(fields["time"]), fields["interface"].rstrip(";")))
        return found

    def stop(self):
        self.process.terminate()
        self.process.wait()


def summary(name, times):
    return (f"  {name:22} {statistics.median(times):7.3f} {percentile(times, 0.95):7.3f}"
            f" {max(times):7.3f}")


def idle_share(pid, seconds, measure=cpu_seconds_exact):
    before = measure(pid)
    time.sleep(seconds)
    return (measure(pid) - before) / seconds * 100


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--soak", type=float, default=600)
    args = parser.parse_args()
    feed_binary = os.path.join(args.build, "feed", "ScreenFeed")
    folder = tempfile.mkdtemp(prefix="feed-bench-")
    os.chmod(folder, 0o755)
    bus = PrivateBus(os.path.join(folder, "bus")).start()
    cups = PrivateCups(os.path.join(folder, "cups"), bus=bus, notifier=os.geteuid() == 0)
    cups.start()
    # The feed without a bus looks for one where there is none.
    no_bus = dict(cups.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(folder, "none"))
    started = []
    try:
        queue = cups.add_queue()
        monitor = Monitor(bus, folder)
        started.append(monitor)
        told = Feed(feed_binary, queue, folder, "told", cups.env)
        asking = Feed(feed_binary, queue, folder, "asking", no_bus)
        started += [told, asking]
        watch = Watch(cups, queue, folder)
        started.append(watch)
        os.set_blocking(watch.master, False)
        wait_for(lambda: told.values() and asking.values() and watch.runs(), EVENT_SECONDS,
                 "all running")
        time.sleep(1)
        feeds = (("ScreenFeed, told", told), ("ScreenFeed, no bus", asking))

        # Each change: the command, what the file shows after it, what lpstat prints after it.
        def measure(action, in_file, in_lpstat, feeds=feeds, with_watch=True):
            # At a scattered moment of watch's second, not just after one of its runs.
            time.sleep(random.uniform(0, 1))
            wall = time.time()
            action()
            commanded, done_wall = time.monotonic(), time.time()
            taken = {}
            pending = dict(feeds)
            while pending:
                for name, feed in list(pending.items()):
                    values = feed.values()
                    if len(values) > 10 and in_file(values):
                        taken[name] = time.monotonic() - commanded
                        del pending[name]
                if time.monotonic() - commanded > EVENT_SECONDS:
                    raise AssertionError(f"the file of {list(pending)} after {EVENT_SECONDS} s")
                time.sleep(0.001)
            if with_watch:
                found = wait_for(lambda: next((t for t, out in watch.runs()
                                               if t >= wall and in_lpstat(out)), None),
                                 EVENT_SECONDS, "lpstat")
                watch.drain()
                taken["watch -n1 lpstat"] = max(0.0, found - done_wall)
            return taken, (wall, done_wall)

        # A cycle's last change is its job done, or in every other cycle, cancelled.
        def changes(cycle):
            user, next_user = f"user{cycle}", f"next{cycle}"
            job = {}
            ending = [
                ("last job done", lambda: cups.clear_control("hold"),
                 lambda v: v[2] == "-" and v[5] == "0", lambda out: "is idle" in out),
                ("printing job cancelled", lambda: cups.run("cancel", str(job["first"])),
                 lambda v: v[2] == "-" and v[5] == "0", lambda out: "is idle" in out),
            ][cycle % 2]
            return [
                ("queued and started", lambda: job.update(first=cups.submit(user, 2)),
                 lambda v: v[2] == user and v[5] == "1",
                 lambda out: "now printing" in out and user in out),
                ("queued behind", lambda: job.update(next=cups.submit(next_user, 1)),
                 lambda v: v[9] == next_user,
                 lambda out: f"{queue}-{job['next']} " in out),
                ("pending cancelled", lambda: cups.run("cancel", str(job["next"])),
                 lambda v: v[9] == "-",
                 lambda out: f"{queue}-{job['next']} " not in out and "now printing" in out),
                ("queue stopped", lambda: cups.run("cupsdisable", queue),
                 lambda v: v[6] == "1", lambda out: "disabled" in out),
                ("queue started", lambda: cups.run("cupsenable", queue),
                 lambda v: v[5] == "1", lambda out: "now printing" in out),
                ending,
            ]

        times = {name: [] for name in ("ScreenFeed, told", "ScreenFeed, no bus",
                                       "watch -n1 lpstat")}
        by_change = {}
        stamps = []
        # Pages take no time, so that a job is done as soon as it may go on.
        cups.set_control("page-seconds", 0)
        for cycle in range(args.cycles):
            cups.set_control("hold")
            for kind, action, in_file, in_lpstat in changes(cycle):
                taken, stamp = measure(action, in_file, in_lpstat)
                stamps.append((kind, stamp))
                for name, value in taken.items():
                    times[name].append(value)
                    by_change.setdefault(kind, {}).setdefault(name, []).append(value)

        print(f"latency over {len(times['watch -n1 lpstat'])} changes (s):   p50     p95     max")
        for name, values in times.items():
            print(summary(name, values))
        print("by change, the max of each (told / no bus / lpstat):")
        for kind, each in by_change.items():
            print(f"  {kind:24} " + " / ".join(f"{max(v):.3f}" for v in each.values()))

        # Which interface told of each change first, and how soon after its command.
        signals = monitor.signals()
        print("signals of each change: how many told of it, and the first one's delay (s, median)")
        for interface in Monitor.INTERFACES:
            row = []
            for kind in by_change:
                delays = []
                for i, (name, (begun, done)) in enumerate(stamps):
                    end = stamps[i + 1][1][0] if i + 1 < len(stamps) else float("inf")
                    first = next((t for t, face in signals
                                  if face == interface and begun <= t < end), None)
                    if name == kind and first is not None:
                        delays.append(max(0.0, first - done))
                told_of = f"{len(delays)}/{sum(1 for name, _ in stamps if name == kind)}"
                row.append(f"{kind} {told_of}" +
                           (f" {statistics.median(delays):.4f}" if delays else ""))
            print(f"  {interface}: " + "; ".join(row))

        # Idle: each one alone, and the scheduler beside it.
        for process in (monitor, told, asking, watch):
            process.stop()
        started.clear()
        time.sleep(1)
        rows = [("nothing", idle_share(cups.process.pid, args.idle, family_cpu_seconds), None)]
        for name, env in (("ScreenFeed, told", cups.env), ("ScreenFeed, no bus", no_bus)):
            feed = Feed(feed_binary, queue, folder, "idle", env)
            wait_for(lambda: feed.values(), EVENT_SECONDS, "the file")
            # Past the first questions and the start of cupsd's notifier.
            time.sleep(3)
            scheduler, own = family_cpu_seconds(cups.process.pid), cpu_seconds_exact(feed.pid)
            time.sleep(args.idle)
            rows.append((name, (family_cpu_seconds(cups.process.pid) - scheduler) / args.idle * 100,
                         (cpu_seconds_exact(feed.pid) - own) / args.idle * 100))
            feed.stop()
        watch = Watch(cups, queue, folder + "/idle-watch") if os.makedirs(
            folder + "/idle-watch") is None else None
        os.set_blocking(watch.master, False)
        time.sleep(1)
        scheduler, own = family_cpu_seconds(cups.process.pid), cpu_seconds(watch.pid, True)
        end = time.monotonic() + args.idle
        while time.monotonic() < end:
            time.sleep(0.5)
            watch.drain()
        rows.append(("watch -n1 lpstat",
                     (family_cpu_seconds(cups.process.pid) - scheduler) / args.idle * 100,
                     (cpu_seconds(watch.pid, True) - own) / args.idle * 100))
        watch.stop()
        print(f"idle CPU over {args.idle:.0f} s, in % of one core:")
        for name, scheduler, own in rows:
            print(f"  {name:22} itself {'-' if own is None else f'{own:.4f}':>8}"
                  f"   cupsd and its notifier {scheduler:.4f}")

        # The scheduler restarted, then the bus killed, under the told feed.
        told = Feed(feed_binary, queue, folder, "faults", cups.env)
        started.append(told)
        wait_for(lambda: told.values(), EVENT_SECONDS, "the file")
        time.sleep(1)
        back = []
        for _ in range(5):
            cups.stop()
            wait_for(lambda: told.values()[6] == "1", EVENT_SECONDS, "StopPrinter")
            cups.start()
            answering = time.monotonic()
            wait_for(lambda: told.values()[6] == "0", EVENT_SECONDS, "the queue again")
            back.append(time.monotonic() - answering)
            time.sleep(0.5)
        print(f"cupsd restarted 5 times under the told feed: the queue shown again "
              f"{min(back):.3f} to {max(back):.3f} s after cupsd answered; stderr "
              f"{len(told.lines())} lines: {told.lines()[:2]}")
        lines_before = len(told.lines())
        bus.stop(kill=True)
        wait_for(lambda: len(told.lines()) > lines_before, EVENT_SECONDS, "a line")
        after, after_by_change = [], {}
        for cycle in range(args.cycles):
            cups.set_control("hold")
            for kind, action, in_file, in_lpstat in changes(100 + cycle):
                taken, _ = measure(action, in_file, in_lpstat, feeds=(("killed", told),),
                                   with_watch=False)
                after.append(taken["killed"])
                after_by_change.setdefault(kind, []).append(taken["killed"])
        print("after the bus was killed under the told feed, " + summary("", after).strip() +
              f" (p50 p95 max over {len(after)} changes); stderr since: "
              f"{told.lines()[lines_before:]}")
        print("  by change, the max: " + "; ".join(f"{kind} {max(v):.3f}"
                                                   for kind, v in after_by_change.items()))

        bus.start()
        wait_for(lambda: any("back" in line for line in told.lines()), EVENT_SECONDS, "back")
        samples = [rss_kib(told.pid)]
        soak_end = time.monotonic() + args.soak
        job = 0
        while time.monotonic() < soak_end:
            cups.submit(f"soak{job % 7}", 1)
            job += 1
            time.sleep(2)
            samples.append(rss_kib(told.pid))
        print(f"told ScreenFeed resident memory over a {args.soak:.0f} s soak with {job} jobs (KiB):"
              f" start {samples[0]}, after the first minute {samples[min(30, len(samples) - 1)]},"
              f" end {samples[-1]}, most {max(samples)}")
    finally:
        for process in started:
            try:
                process.stop()
            except OSError:
                pass
        cups.remove()
        bus.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
