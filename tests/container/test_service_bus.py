"""The feed's unit on a booted Debian told by the machine's own system bus: its connection on
the bus, a job in the file within half a second of lp, and nothing that wakes it while the queue
is idle. It runs in the units' containers (test_service.py, whose set-up it shares)."""

import sys
import time
import unittest

from test_service import FEED, FOLLOW_SECONDS, ServiceTest, wait_for

# A change told by the bus takes milliseconds; the rest is entering the container to look.
TOLD_SECONDS = 0.5
IDLE_SECONDS = 3


class ToldByTheSystemBus(ServiceTest):
    def wakeups(self, pid):
        status = dict(line.split(":", 1) for line in self.sh(f"cat /proc/{pid}/status").splitlines())
        return sum(int(status[k]) for k in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))

    def test_the_unit_is_told_by_the_system_bus(self):
        # Started now, so that the renewal of its subscription, once a minute, falls after the
        # stretch in which nothing may wake it.
        self.sh(f"systemctl restart {FEED}")
        wait_for(lambda: self.shows("Waiting"), FOLLOW_SECONDS, "the feed's file after its start")
        pid = self.main_pid(FEED)
        # busctl lists each connection of the bus with its process.
        connections = [line.split() for line in self.sh("busctl list --no-legend").splitlines()]
        self.assertIn(str(pid), [fields[1] for fields in connections if len(fields) > 1],
                      "the feed has no connection on the system bus")
        seconds = self.queue_held_job("bus")
        print(f"\n{FEED} on the system bus: the job in the file {seconds:.3f} s after lp",
              file=sys.stderr)
        self.assertLess(seconds, TOLD_SECONDS)
        self.finish_jobs()
        time.sleep(FOLLOW_SECONDS)
        before = self.wakeups(pid)
        time.sleep(IDLE_SECONDS)
        self.assertEqual(self.wakeups(pid) - before, 0, "the feed woke while the queue was idle")
        self.assertEqual([line for line in self.journal(FEED) if "bus" in line], [])


def load_tests(loader, tests, pattern):
    """This module's own test alone, not those of the class it shares its set-up with."""
    return loader.loadTestsFromNames(["test_the_unit_is_told_by_the_system_bus"],
                                     ToldByTheSystemBus)
