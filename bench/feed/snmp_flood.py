#!/usr/bin/env python3
"""Measures ScreenFeed through a CUPS queue on a socket:// printer asked over SNMP (snmpsimd,
feed/testbed/private_snmp.py) while its SNMP socket is flooded with answers forged to no
request: from another port of the loopback, and from the agent's own address and port (the
relay's socket, shared with the senders), by one sender and by several, each sending as fast as
it can. For each flood: the datagrams sent, the feed's CPU over it, and how long a tray changed
a second into it took to reach the file, or whether the file showed StopPrinter instead.
Needs root, for port 161.

Usage: bench/feed/snmp_flood.py BUILD_DIR [--seconds S] [--senders N ...]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import snmp_feed, threads_cpu_seconds  # noqa: E402
from private_cups import wait_for  # noqa: E402
from private_snmp import Flood, forged_answer  # noqa: E402

START_SECONDS = 15
# A printer that answers nothing shows as StopPrinter within 5 s; after a flood, the feed's
# next look at the slowest pace.
RECOVER_SECONDS = 15
# The status file's values by line.
PAPER, STOP = 0, 6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--senders", type=int, nargs="+", default=[1, 4])
    args = parser.parse_args()
    with snmp_feed(args.build, "feed-snmp-flood-") as (agent, cups, queue, status, feed):

        def values():
            try:
                with open(status) as f:
                    return f.read().split("\n")
            except FileNotFoundError:
                return None

        wait_for(lambda: (v := values()) and v[PAPER] == "200", START_SECONDS, "the feed running")
        request, (address, port) = agent.relay.seen[-1]
        datagram = forged_answer(request)
        print(f"{'a flood of %.0f s' % args.seconds:31}  datagrams   feed CPU   a tray changed")
        level = 200
        for source in ("another port", "the agent's port"):
            for senders in args.senders:
                sock = agent.relay.listener if source == "the agent's port" else None
                flood = Flood((address if sock else "127.0.0.1", port), datagram, args.seconds,
                              senders, sock=sock)
                started, cpu = time.monotonic(), threads_cpu_seconds(feed.pid)
                time.sleep(1)
                level -= 1
                agent.set(trays={1: level})
                changed, stopped, seen = time.monotonic(), False, None
                while time.monotonic() < started + args.seconds and seen is None:
                    v = values()
                    stopped = stopped or v[STOP] == "1"
                    if v[PAPER] == str(level):
                        seen = time.monotonic() - changed
                    time.sleep(0.01)
                sent = sum(flood.wait())
                share = (threads_cpu_seconds(feed.pid) - cpu) / (time.monotonic() - started)
                shown = f"{seen:.2f} s" if seen is not None else "not shown"
                flooded = f"{source}, {senders} sender{'s' if senders > 1 else ''}"
                print(f"  {flooded:29} {sent:11,} {share * 100:8.1f} %   {shown}"
                      f"{', StopPrinter' if stopped else ''}")
                wait_for(lambda: (v := values()) and v[PAPER] == str(level) and v[STOP] == "0",
                         RECOVER_SECONDS, "the printer answering after the flood")


if __name__ == "__main__":
    main()
