#!/usr/bin/env python3
"""Measures ScreenFeed through a CUPS queue on a socket:// printer that is asked over SNMP
(snmpsimd, feed/testbed/private_snmp.py): the latency of each change at the idle printer (a tray
emptied and refilled, toner out and replaced, the door opened and closed, a jam and its clearing)
and while the queue prints (the same), from the moment the agent's data changed to the moment the
status file shows it; how long a printer switched off takes to show as StopPrinter, and one
switched on again to show as answering; then, idle, the feed's CPU and the requests it sends a
minute to a printer that answers (counted by the agent's relay) and to one that answers nothing.
Needs root, for port 161.

Usage: bench/feed/snmp_latency.py BUILD_DIR [--cycles N] [--idle SECONDS]
"""

import argparse
import os
import random
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import percentile, snmp_feed, threads_cpu_seconds  # noqa: E402
from private_cups import wait_for  # noqa: E402
from private_snmp import IDLE, PRINTING, SNMP_PORT  # noqa: E402

EVENT_SECONDS = 15
# The status file's values by line: paper, ink, user, done, total, then the four flags.
PAPER, INK, USER, PRINTING_FLAG, STOP, RECHARGING = 0, 1, 2, 5, 6, 7


class Silence:
    """UDP port 161 at the printer's address with nobody answering: it counts what arrives."""

    def __init__(self, address):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, SNMP_PORT))
        self.count = 0
        threading.Thread(target=self._count, daemon=True).start()

    def _count(self):
        while True:
            try:
                self.socket.recv(65536)
            except OSError:
                return
            self.count += 1

    def close(self):
        self.socket.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60)
    args = parser.parse_args()
    with snmp_feed(args.build, "feed-snmp-bench-") as (agent, cups, queue, status, feed):

        def shows(test):
            try:
                with open(status) as f:
                    return test(f.read().split("\n"))
            except (FileNotFoundError, IndexError):
                return False

        wait_for(lambda: shows(lambda v: v[PAPER] == "200"), EVENT_SECONDS, "the feed running")
        times = {"busy": [], "idle": [], "off": [], "on": []}

        def measure(kind, change, in_file):
            time.sleep(random.uniform(0, 1))
            made = time.monotonic()
            change()
            wait_for(lambda: shows(in_file), EVENT_SECONDS * 2, f"the file ({kind})")
            times[kind].append(time.monotonic() - made)

        def changes(kind, calm):
            measure(kind, lambda: agent.set(trays={1: 0}, errors={"noPaper"}),
                    lambda v: v[PAPER] == "0" and v[RECHARGING] == "1")
            measure(kind, lambda: agent.set(trays={1: 200}, errors=()),
                    lambda v: v[PAPER] == "200" and calm(v))
            measure(kind, lambda: agent.set(toner=0, errors={"noToner"}),
                    lambda v: v[INK] == "0" and v[RECHARGING] == "1")
            measure(kind, lambda: agent.set(toner=4500, errors=()),
                    lambda v: v[INK] == "75" and calm(v))
            measure(kind, lambda: agent.set(errors={"doorOpen"}), lambda v: v[STOP] == "1")
            measure(kind, lambda: agent.set(errors=()), calm)
            measure(kind, lambda: agent.set(errors={"jammed"}), lambda v: v[STOP] == "1")
            measure(kind, lambda: agent.set(errors=()), calm)

        def waiting(v):
            return v[PRINTING_FLAG:RECHARGING + 2] == ["0", "0", "0", "0"]

        def printing(v):
            return v[PRINTING_FLAG:RECHARGING + 2] == ["1", "0", "0", "0"]

        for cycle in range(args.cycles):
            changes("idle", waiting)
            agent.sink.hold.set()
            user = f"user{cycle}"
            cups.submit(user, 3, queue=queue)
            wait_for(lambda: shows(lambda v: v[USER] == user and printing(v)), EVENT_SECONDS,
                     "the job printing")
            agent.set(printer_status=PRINTING)
            changes("busy", printing)
            agent.set(printer_status=IDLE)
            agent.sink.hold.clear()
            wait_for(lambda: shows(lambda v: v[USER] == "-" and waiting(v)), EVENT_SECONDS,
                     "the job done")
            measure("off", agent.stop, lambda v: v[STOP] == "1")
            measure("on", agent.start, waiting)

        print(f"latency, {args.cycles} cycles (s):       n     p50     p95     max")
        for kind, title in (("idle", "a change, idle"), ("busy", "a change, printing"),
                            ("off", "switched off"), ("on", "switched on again")):
            values = times[kind]
            print(f"  {title:24} {len(values):4} {statistics.median(values):7.3f} "
                  f"{percentile(values, 0.95):7.3f} {max(values):7.3f}")

        before_cpu, before_requests = threads_cpu_seconds(feed.pid), agent.requests()
        time.sleep(args.idle)
        cpu = (threads_cpu_seconds(feed.pid) - before_cpu) / args.idle * 100
        per_minute = (agent.requests() - before_requests) / args.idle * 60
        print(f"idle at an answering printer over {args.idle:.0f} s: CPU {cpu:.4f} % of one "
              f"core, {per_minute:.1f} requests a minute")
        agent.stop()
        wait_for(lambda: shows(lambda v: v[STOP] == "1"), EVENT_SECONDS, "the printer silent")
        # Past the slowing down to the slowest pace, then counted.
        time.sleep(30)
        silence = Silence(agent.address)
        before_cpu = threads_cpu_seconds(feed.pid)
        time.sleep(args.idle)
        cpu = (threads_cpu_seconds(feed.pid) - before_cpu) / args.idle * 100
        per_minute = silence.count / args.idle * 60
        silence.close()
        print(f"idle at a printer that answers nothing over {args.idle:.0f} s: CPU {cpu:.4f} % "
              f"of one core, {per_minute:.1f} requests a minute")


if __name__ == "__main__":
    main()
