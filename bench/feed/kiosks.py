#!/usr/bin/env python3
"""Measures what kiosks cost a print server: one private CUPS scheduler (the server) with one
queue, and feeds that ask it as a kiosk's feed does (`ScreenFeed QUEUE` with CUPS_SERVER=ADDRESS:PORT,
an address of this machine that is not a loopback one, so that each feed takes the scheduler for
another machine's, reached over the network, with no bus to tell it). For none, 1 and --kiosks
feeds (10 by default), over --seconds (30 by default) each:
  - idle, then with a job of 3 pages queued every 2 seconds: cupsd's CPU (with its notifiers
    and backends) and the requests in its access log a second, against the same with no feed;
  - each feed's own CPU, and how soon after lp each kiosk's file shows the job.

Usage: bench/feed/kiosks.py BUILD_DIR [--kiosks N] [--seconds S] [--address ADDRESS]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import cpu_seconds, family_cpu_seconds, percentile  # noqa: E402
from private_cups import PrivateCups, set_control  # noqa: E402

STATUS_FILE = "Screen_Interface.txt"
QUEUE = "office"
JOB_EVERY_SECONDS = 2.0
PAGES = 3


def own_address():
    """An address of this machine that is not a loopback one."""
    out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    addresses = [a for a in out if ":" not in a and not a.startswith("127.")]
    if not addresses:
        sys.exit("no IPv4 address of this machine but loopback: give one with --address")
    return addresses[0]


def requests_so_far(cups):
    path = os.path.join(cups.root, "log", "access_log")
    if not os.path.exists(path):
        return 0
    with open(path, errors="replace") as f:
        return sum(1 for _ in f)


def printing(path):
    try:
        with open(path, "rb") as f:
            values = f.read().split(b"\n")
    except FileNotFoundError:
        return False
    return len(values) == 12 and values[5] == b"1"


def measure(cups, feeds, files, seconds, jobs):
    """cupsd's CPU share and requests a second over seconds, the feeds' CPU share, and each
    job's latency to every file (when jobs are queued)."""
    started, cupsd = time.monotonic(), family_cpu_seconds(cups.process.pid)
    feed_cpu = [cpu_seconds(feed.pid) for feed in feeds]
    asked = requests_so_far(cups)
    latencies = []
    next_job = started
    while time.monotonic() - started < seconds:
        if jobs and time.monotonic() >= next_job:
            cups.submit("kim", PAGES, queue=QUEUE)
            queued = time.monotonic()
            pending = set(files)
            while pending and time.monotonic() - queued < JOB_EVERY_SECONDS:
                for path in [p for p in pending if printing(p)]:
                    latencies.append(time.monotonic() - queued)
                    pending.discard(path)
                time.sleep(0.005)
            next_job = queued + JOB_EVERY_SECONDS
        time.sleep(0.01)
    took = time.monotonic() - started
    return {
        "cupsd": (family_cpu_seconds(cups.process.pid) - cupsd) / took,
        "requests": (requests_so_far(cups) - asked) / took,
        "feeds": [(cpu_seconds(feed.pid) - before) / took
                  for feed, before in zip(feeds, feed_cpu)],
        "latencies": latencies,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--kiosks", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--address", default=None)
    args = parser.parse_args()
    binary = os.path.join(args.build, "feed", "ScreenFeed")
    address = args.address or own_address()
    cups = PrivateCups(log_requests=True)
    # The server's cupsd listens on the machine's address too, as one opened to kiosks does.
    with open(os.path.join(cups.root, "conf", "cupsd.conf"), "a") as f:
        f.write(f"Listen {address}:{cups.port}\n")
    work = tempfile.mkdtemp(prefix="feed-kiosks-")
    feeds = []
    try:
        cups.start()
        cups.add_queue(QUEUE)
        set_control(cups.control, "page-seconds", "0.2")
        env = dict(cups.env, CUPS_SERVER=f"{address}:{cups.port}",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"))
        print(f"server: cupsd at {address}:{cups.port}; {args.seconds:g} s a measure")
        for count in (0, 1, args.kiosks):
            for feed in feeds:
                feed.terminate()
                feed.wait()
            feeds, files = [], []
            for kiosk in range(count):
                folder = os.path.join(work, f"kiosk-{count}-{kiosk}")
                os.makedirs(folder)
                files.append(os.path.join(folder, STATUS_FILE))
                feeds.append(subprocess.Popen([binary, "--file", files[-1], QUEUE], env=env,
                                              stdin=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            time.sleep(2)
            for jobs in (False, True):
                got = measure(cups, feeds, files, args.seconds, jobs)
                what = f"a job every {JOB_EVERY_SECONDS:g} s" if jobs else "idle"
                line = (f"{count:4} kiosks, {what}: cupsd {got['cupsd']:.2%} of a core, "
                        f"{got['requests']:.1f} requests/s")
                if feeds:
                    line += f"; each feed {max(got['feeds']):.2%} of a core at most"
                if got["latencies"]:
                    line += (f"; the job on a kiosk's file: median "
                             f"{percentile(got['latencies'], 0.5):.2f} s, 95% within "
                             f"{percentile(got['latencies'], 0.95):.2f} s")
                print(line, flush=True)
            subprocess.run(["cancel", "-a", QUEUE], env=cups.env, capture_output=True)
    finally:
        for feed in feeds:
            feed.terminate()
            feed.wait()
        cups.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
