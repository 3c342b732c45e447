#!/usr/bin/env python3
"""The printer of examples/printer-demo.sh: starts a private CUPS scheduler with the feed's test
printer and ScreenFeed (SCREEN_FEED) writing Screen_Interface.txt in the working directory, then
plays a day at the printer with real CUPS commands, over and over, until a signal ends it; then
it stops the feed and the scheduler it started, by their pids, and removes their folder."""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "feed", "testbed"))
from private_cups import PrivateCups  # noqa: E402

PAGE_SECONDS = 1.2
PAUSE_SECONDS = 4


def stop(signal_number, frame):
    raise SystemExit(128 + signal_number)


def wait_until(cups, condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not condition(cups.job_states()):
        time.sleep(0.2)


def play(cups, queue):
    ink = 90
    while True:
        cups.set_control("ink", ink)
        cups.submit("kim", 3)
        cups.submit("김민수", 2)
        cups.submit("lee min ho", 4, total=False)
        time.sleep(PAGE_SECONDS * 2.5)
        # Out of paper in the middle of kim's job, then refilled.
        cups.set_control("paper-out")
        time.sleep(PAUSE_SECONDS)
        cups.clear_control("paper-out")
        wait_until(cups, lambda jobs: "kim" not in jobs)
        time.sleep(PAGE_SECONDS)
        # Paused in the middle of the next job, which starts again on cupsenable.
        cups.run("cupsdisable", queue)
        time.sleep(PAUSE_SECONDS)
        cups.run("cupsenable", queue)
        wait_until(cups, lambda jobs: jobs.strip() == "")
        time.sleep(PAUSE_SECONDS)
        ink = ink - 15 if ink > 20 else 90


def main():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)
    cups = PrivateCups()
    feed = None
    try:
        cups.start()
        queue = cups.add_queue()
        cups.set_control("page-seconds", PAGE_SECONDS)
        with open(os.path.join(cups.root, "feed.log"), "w") as log:
            feed = subprocess.Popen([os.environ["SCREEN_FEED"], queue], env=cups.env,
                                    stdin=subprocess.DEVNULL, stderr=log)
        play(cups, queue)
    finally:
        # The terminal's Ctrl-C reaches the feed and the scheduler too; whatever is left ends here.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if feed is not None:
            if feed.poll() is None:
                feed.terminate()
            feed.wait()
        cups.remove()


if __name__ == "__main__":
    main()
