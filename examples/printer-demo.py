#!/usr/bin/env python3
"""The printer of examples/printer-demo.sh: starts a private system bus, CUPS's IPP Everywhere
printer ippeveprinter on it with a tray of paper and toner, a private CUPS scheduler with a
driverless queue on that printer, and ScreenFeed (SCREEN_FEED) writing Screen_Interface.txt in
the working directory through the queue; then plays a day at the printer with real CUPS
commands and the printer's own forms, over and over, the paper running down a sheet a page and
refilled when it runs out, until a signal ends it; then it stops what it started, by their
pids, and removes their folders."""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "feed", "testbed"))
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups  # noqa: E402
from private_printer import PrivatePrinter  # noqa: E402

PAGE_SECONDS = 1.2
PAUSE_SECONDS = 4
# A small tray, so that it runs out within a round of jobs.
TRAY_SHEETS = 7
FULL_TONER = 90


def stop(signal_number, frame):
    raise SystemExit(128 + signal_number)


def wait_until(cups, condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not condition(cups.job_states()):
        time.sleep(0.2)


def play(cups, printer, queue):
    printer.set_control("page-seconds", PAGE_SECONDS)
    sheets, toner = TRAY_SHEETS, FULL_TONER
    printer.set_trays(main=sheets)
    printer.set_supplies(toner=toner)
    while True:
        cups.submit("kim", 3, queue=queue)
        cups.submit("김민수", 2, queue=queue)
        cups.submit("lee min ho", 4, queue=queue, total=False)
        # A sheet and a little toner a page, as the printer uses them; an empty tray is
        # refilled after a while, as someone would.
        while cups.job_states().strip():
            time.sleep(PAGE_SECONDS)
            sheets, toner = max(0, sheets - 1), max(0, toner - 2)
            printer.set_trays(main=sheets)
            printer.set_supplies(toner=toner)
            if sheets == 0:
                time.sleep(PAUSE_SECONDS)
                sheets = TRAY_SHEETS
                printer.set_trays(main=sheets)
        time.sleep(PAUSE_SECONDS)
        # Paused while idle, then started again.
        cups.run("cupsdisable", queue)
        time.sleep(PAUSE_SECONDS)
        cups.run("cupsenable", queue)
        time.sleep(PAUSE_SECONDS)
        if toner < 20:
            toner = FULL_TONER
            printer.set_supplies(toner=toner)


def main():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)
    bus = PrivateBus()
    printer = PrivatePrinter(bus=bus)
    cups = PrivateCups(bus=bus)
    feed = None
    try:
        bus.start()
        printer.start()
        cups.start()
        queue = cups.add_queue("office", device=printer.uri, model="everywhere")
        with open(os.path.join(cups.root, "feed.log"), "w") as log:
            feed = subprocess.Popen([os.environ["SCREEN_FEED"], queue], env=cups.env,
                                    stdin=subprocess.DEVNULL, stderr=log)
        play(cups, printer, queue)
    finally:
        # The terminal's Ctrl-C reaches the feed and the others too; whatever is left ends here.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if feed is not None:
            if feed.poll() is None:
                feed.terminate()
            feed.wait()
        cups.remove()
        printer.remove()
        bus.remove()


if __name__ == "__main__":
    main()
