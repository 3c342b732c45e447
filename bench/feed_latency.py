#!/usr/bin/env python3
"""Measures ScreenFeed beside what a user runs today, `watch -n1 lpstat -o -p QUEUE`, in one run
against one private CUPS scheduler (feed/testbed/private_cups.py):
  - latency: from the moment a CUPS command returns (a job queued and started, the queue stopped,
    started, a job done) to the moment the status file shows it, and to the moment an lpstat run
    under watch prints it (found through a stand-in lpstat on watch's PATH that runs the real one
    and notes when and what it printed);
  - idle CPU: each one's user and system time over an idle stretch, children included;
  - memory: the feed's resident memory over a soak with a job every two seconds.

Usage: bench/feed_latency.py BUILD_DIR [--cycles N] [--idle SECONDS] [--soak SECONDS]
"""

import argparse
import os
import pty
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "feed", "testbed"))
from private_cups import PrivateCups, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
EVENT_SECONDS = 10


def cpu_seconds(pid, children=False):
    """User and system time of a process from /proc, with its waited-for children if asked."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 to 17 of proc(5), counted here from field 3, the state.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + (cutime + cstime if children else 0)) / TICKS


def cpu_seconds_exact(pid):
    """Time on a CPU of a single-threaded process, in nanoseconds from /proc/PID/schedstat."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


class Watch:
    """watch -n1 lpstat -o -p QUEUE on a pseudo-terminal, its lpstat a stand-in that logs."""

    def __init__(self, cups, queue, folder):
        tools = os.path.join(folder, "tools")
        os.mkdir(tools)
        self.log = os.path.join(folder, "lpstat.log")
        real = shutil.which("lpstat")
        with open(os.path.join(tools, "lpstat"), "w") as f:
            f.write(f"#!/bin/sh\nout=$('{real}' \"$@\")\nnow=$(date +%s.%N)\n"
                    f"printf '%s\\n' \"$out\"\nprintf '@%s\\n%s\\n' \"$now\" \"$out\" >> '{self.log}'\n")
        os.chmod(os.path.join(tools, "lpstat"), 0o755)
        env = dict(cups.env, PATH=tools + ":/usr/bin:/bin", TERM="xterm", LINES="40",
                   COLUMNS="120")
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execvpe("watch", ["watch", "-n1", "lpstat", "-o", "-p", queue], env)
        self.offset = 0

    def drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except BlockingIOError:
            pass

    def runs(self):
        """(wall clock time, output) of each lpstat run so far."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            text = f.read()
        found = []
        for block in text.split("@")[1:]:
            stamp, _, out = block.partition("\n")
            found.append((float(stamp), out))
        return found

    def stop(self):
        os.kill(self.pid, 15)
        os.waitpid(self.pid, 0)
        os.close(self.master)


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
    cups = PrivateCups(os.path.join(folder, "cups")).start()
    try:
        queue = cups.add_queue()
        status = os.path.join(folder, "Screen_Interface.txt")
        feed = subprocess.Popen([feed_binary, "--file", status, queue], env=cups.env)
        watch = Watch(cups, queue, folder)
        os.set_blocking(watch.master, False)
        wait_for(lambda: os.path.exists(status) and watch.runs(), EVENT_SECONDS, "both running")

        def file_has(text):
            with open(status) as f:
                return text(f.read().split("\n"))

        # Each event: the command, what the file shows after it, what lpstat prints after it.
        def measure(action, in_file, in_lpstat):
            # At a scattered moment of watch's second, not just after one of its runs.
            time.sleep(random.uniform(0, 1))
            wall, start = time.time(), time.monotonic()
            action()
            commanded, done_wall = time.monotonic(), time.time()
            wait_for(lambda: file_has(in_file), EVENT_SECONDS, "the file")
            feed_latency = time.monotonic() - commanded
            found = wait_for(lambda: next((t for t, out in watch.runs()
                                           if t >= wall and in_lpstat(out)), None),
                             EVENT_SECONDS, "lpstat")
            watch.drain()
            return feed_latency, max(0.0, found - done_wall), commanded - start

        feed_times, watch_times = [], []
        for cycle in range(args.cycles):
            user = f"user{cycle}"
            cups.set_control("hold")
            events = [
                (lambda: cups.submit(user, 2), lambda v: v[2] == user and v[5] == "1",
                 lambda out: "now printing" in out and user in out),
                (lambda: cups.run("cupsdisable", queue), lambda v: v[6] == "1",
                 lambda out: "disabled" in out),
                (lambda: cups.run("cupsenable", queue), lambda v: v[5] == "1",
                 lambda out: "now printing" in out),
                (lambda: cups.clear_control("hold"), lambda v: v[2] == "-" and v[5] == "0",
                 lambda out: "is idle" in out),
            ]
            for action, in_file, in_lpstat in events:
                f, w, _ = measure(action, in_file, in_lpstat)
                feed_times.append(f)
                watch_times.append(w)

        print(f"latency over {len(feed_times)} changes (s):   p50     p95     max")
        for name, times in (("ScreenFeed", feed_times), ("watch -n1 lpstat", watch_times)):
            print(f"  {name:18} {statistics.median(times):7.3f} {percentile(times, 0.95):7.3f}"
                  f" {max(times):7.3f}")

        feed_cpu, watch_cpu = cpu_seconds_exact(feed.pid), cpu_seconds(watch.pid, children=True)
        time.sleep(args.idle)
        watch.drain()
        feed_idle = (cpu_seconds_exact(feed.pid) - feed_cpu) / args.idle * 100
        watch_idle = (cpu_seconds(watch.pid, children=True) - watch_cpu) / args.idle * 100
        print(f"idle CPU over {args.idle:.0f} s, in % of one core: ScreenFeed {feed_idle:.3f}, "
              f"watch -n1 lpstat {watch_idle:.3f} (the scheduler's own share not counted)")

        samples = [rss_kib(feed.pid)]
        soak_end = time.monotonic() + args.soak
        job = 0
        while time.monotonic() < soak_end:
            cups.submit(f"soak{job % 7}", 1)
            job += 1
            time.sleep(2)
            watch.drain()
            samples.append(rss_kib(feed.pid))
        print(f"ScreenFeed resident memory over a {args.soak:.0f} s soak with {job} jobs (KiB): "
              f"start {samples[0]}, after the first minute {samples[min(30, len(samples) - 1)]},"
              f" end {samples[-1]}, most {max(samples)}")
        watch.stop()
        feed.terminate()
        feed.wait()
    finally:
        cups.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
