#!/usr/bin/env python3
"""Measures what ScreenFeed costs the CUPS scheduler with a long queue, beside `lpstat -o` once a
second, against one private scheduler (feed/testbed/private_cups.py) whose queue is held with
1,000 pending jobs:
  - busy: one pending job cancelled every second;
  - stopped: the queue disabled (cupsdisable) and nothing changing.
For each, over equal stretches with nothing watching, with the feed told by the system bus, with
the feed polling (no bus), and with lpstat -o once a second: the bytes each read from cupsd, and cupsd's CPU (utime+stime from /proc/PID/stat).

The bytes are counted by a relay on a loopback port between each client and cupsd (CUPS_SERVER
names the relay): it sees every byte cupsd sends that client, on every connection it opens, and
nothing else. /proc/PID/io rchar does not count recv(), which libcups reads with (it stays 0 for
the feed), and counts reads from files; ss -tinp bytes_received goes with each closed connection
and with each short-lived lpstat.

Usage: bench/feed/jobs.py BUILD_DIR [--jobs N] [--seconds S]
"""

import argparse
import concurrent.futures
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SUBMITTERS = 8
SETTLE_SECONDS = 120
QUIET_SECONDS = 2
QUIET_TICKS = 1


def cpu_ticks(pid):
    """utime+stime of the process alone, in clock ticks, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Relay:
    """A loopback port that passes bytes both ways to cupsd and counts those cupsd sends."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, source, sink, counted):
        try:
            while data := source.recv(65536):
                if counted:
                    with self.lock:
                        self.received += len(data)
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            source.close()

    def take(self):
        with self.lock:
            count, self.received = self.received, 0
        return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    feed_binary = os.path.join(os.path.abspath(args.build), "feed", "ScreenFeed")
    folder = tempfile.mkdtemp(prefix="feed-jobs-")
    os.chmod(folder, 0o755)
    # The scheduler on a private system bus, so that the feed is measured both told by it and,
    # with no bus in its environment, polling.
    bus = PrivateBus(os.path.join(folder, "bus")).start()
    cups = PrivateCups(os.path.join(folder, "cups"), bus=bus).start()
    try:
        queue = cups.add_queue()
        cups.set_control("hold")
        data = os.path.join(folder, "job")
        with open(data, "w") as f:
            f.write("page\n")
        start = time.monotonic()

        def submit(i):
            out = cups.run("lp", "-U", f"user{i % 50}", "-d", queue, data).stdout
            return int(out.split(f"{queue}-")[1].split()[0])

        with concurrent.futures.ThreadPoolExecutor(SUBMITTERS) as pool:
            pending = sorted(pool.map(submit, range(args.jobs)))
        print(f"{args.jobs} jobs queued in {time.monotonic() - start:.0f} s; the first one "
              f"held at its first page", flush=True)
        # cupsd goes on writing the jobs' files for a while after lp returns; the stretches
        # start once it is quiet.
        cupsd = cups.process.pid
        settle_end = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < settle_end:
            ticks = cpu_ticks(cupsd)
            time.sleep(QUIET_SECONDS)
            if cpu_ticks(cupsd) - ticks <= QUIET_TICKS:
                break
        relay = Relay(cups.port)
        relay_env = dict(cups.env, CUPS_SERVER=f"127.0.0.1:{relay.port}")
        polling_env = dict(relay_env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" +
                           os.path.join(folder, "no-bus"))
        status = os.path.join(folder, "Screen_Interface.txt")

        def stretch(watcher, changing):
            """(bytes read from cupsd, cupsd's ticks) over one stretch."""
            feed = None
            if watcher.startswith("feed"):
                feed = subprocess.Popen([feed_binary, "--file", status, queue],
                                        env=relay_env if watcher == "feed, told" else polling_env,
                                        stderr=subprocess.DEVNULL)
                wait_for(lambda: os.path.exists(status), 10, "the feed's first file")
                time.sleep(1)
            relay.take()
            ticks = cpu_ticks(cupsd)
            end = time.monotonic() + args.seconds
            next_second = time.monotonic()
            while time.monotonic() < end:
                next_second += 1
                if changing and len(pending) > 1:
                    # The newest pending job, so the one printing and the next stay the same.
                    cups.run("cancel", str(pending.pop()))
                if watcher == "lpstat -o":
                    subprocess.run(["lpstat", "-o"], env=relay_env, stdout=subprocess.DEVNULL,
                                   check=True)
                time.sleep(max(0.0, min(next_second, end) - time.monotonic()))
            ticks = cpu_ticks(cupsd) - ticks
            received = relay.take()
            if feed:
                feed.terminate()
                feed.wait()
                os.unlink(status)
            return received, ticks

        rows = []
        for name, changing in (("busy, one cancelled a second", True),
                               ("stopped, nothing changing", False)):
            if not changing:
                cups.run("cupsdisable", queue)
            # Nothing watching before and after, so a drift in cupsd's own work shows.
            for watcher in ("nothing", "feed, told", "feed, polls", "lpstat -o", "nothing"):
                received, ticks = stretch(watcher, changing)
                rows.append((name, watcher, received, ticks, len(pending)))
                print(f"  {name}: {watcher} done", flush=True)
        print(f"\n{args.seconds:.0f} s each; cupsd's CPU in ticks of 1/{TICKS} s")
        print(f"{'queue':30} {'watching':12} {'bytes from cupsd':>17} {'cupsd ticks':>12}"
              f" {'jobs left':>10}")
        for name, watcher, received, ticks, left in rows:
            print(f"{name:30} {watcher:12} {received:17} {ticks:12} {left:10}")
    finally:
        cups.remove()
        bus.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
