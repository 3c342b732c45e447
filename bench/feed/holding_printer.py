#!/usr/bin/env python3
"""Measures what a printer behind a queue that holds back costs the queue: three queues on one
private scheduler, one on a device the feed does not ask (no printer behind it), one on an IPP
printer that reads each request and never answers, one on an IPP printer that is switched off;
a feed each, told by the private bus, then the same polling without a bus. Each change at a
queue (a job queued while the queue is stopped, the job started, the job cancelled) is timed
from the command that made it to the moment the queue's status file shows it.

Usage: bench/feed/holding_printer.py BUILD_DIR [--cycles N]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import percentile  # noqa: E402
from misbehaving_printer import Behaviour, MisbehavingPrinter  # noqa: E402
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, free_port, wait_for  # noqa: E402

EVENT_SECONDS = 10
# How long the scheduler's backend for a cancelled job lingers at a silent printer.
BACKEND_SECONDS = 7
# The status file's values by line: the current user, then the next.
USER, NEXT = 2, 9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=20)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="feed-holding-bench-")
    os.chmod(folder, 0o755)
    bus = PrivateBus(os.path.join(folder, "bus")).start()
    cups = PrivateCups(os.path.join(folder, "cups"), bus=bus).start()
    silent = MisbehavingPrinter(Behaviour(silent=True)).start()
    port = silent.port
    # The test backend holds each job, as the other two queues' backends wait for theirs.
    cups.set_control("hold")
    devices = {"no printer behind": "testbackend:/", "printer silent": silent.uri,
               "printer off": f"ipp://127.0.0.1:{free_port()}/ipp/print"}
    feeds = []
    try:
        queues = {}
        for number, (name, device) in enumerate(devices.items()):
            queues[name] = cups.add_queue(f"queue{number}", device=device, model="raw")
            cups.run("cupsdisable", queues[name])
        for mode, env in (("told by the bus", cups.env),
                          ("polling", dict(cups.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" +
                                           os.path.join(folder, "no-bus")))):
            times = {name: [] for name in devices}
            # Changes not in the file after EVENT_SECONDS, counted at that time.
            missed = {name: 0 for name in devices}
            paths = {}
            for name, queue in queues.items():
                paths[name] = os.path.join(folder, f"{queue}-{len(feeds)}.txt")
                feeds.append(subprocess.Popen(
                    [os.path.join(args.build, "feed", "ScreenFeed"), "--file", paths[name],
                     queue], env=env, stderr=subprocess.DEVNULL))
            for path in paths.values():
                wait_for(lambda: os.path.exists(path), EVENT_SECONDS, "every feed writing")

            def shows(path, line, value):
                with open(path) as f:
                    return f.read().split("\n")[line] == value

            def measure(name, action, line, value):
                time.sleep(random.uniform(0.2, 0.8))
                action()
                made = time.monotonic()
                try:
                    wait_for(lambda: shows(paths[name], line, value), EVENT_SECONDS, name)
                except AssertionError:
                    missed[name] += 1
                times[name].append(time.monotonic() - made)

            for cycle in range(args.cycles):
                for name, queue in queues.items():
                    user = f"user{cycle}"
                    job = []
                    measure(name, lambda: job.append(cups.submit(user, 2, queue=queue)),
                            NEXT, user)
                    measure(name, lambda: cups.run("cupsenable", queue), USER, user)
                    measure(name, lambda: cups.run("cancel", str(job[0])), USER, "-")
                    cups.run("cupsdisable", queue)
                    if name == "printer silent":
                        # The queue's backend waits for the silent printer as the feed does,
                        # and outlives its cancelled job: the printer drops every connection
                        # and is silent again on the same port, and the scheduler, which starts
                        # no job of the queue until that backend has gone, is given the time.
                        silent.stop()
                        silent = MisbehavingPrinter(Behaviour(silent=True), port=port).start()
                        time.sleep(BACKEND_SECONDS)
            print(f"{mode}, {args.cycles * 3} changes at each queue, p50 / p95 / max:")
            for name, values in times.items():
                print(f"  {name:18} {percentile(values, 0.5):.3f} / {percentile(values, 0.95):.3f}"
                      f" / {max(values):.3f} s" +
                      (f", {missed[name]} not shown within {EVENT_SECONDS} s" if missed[name] else ""))
            for feed in feeds:
                feed.terminate()
                feed.wait()
            feeds.clear()
    finally:
        for feed in feeds:
            feed.kill()
        silent.stop()
        cups.stop()
        bus.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
