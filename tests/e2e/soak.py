"""A long run: the screen holds no more descriptors or memory after tens of thousands of passes
than after a few. It takes most of a minute, so it is not a module that ctest picks up
(test_*.py) but a stage of the test command of its own, run once for each build:

  SCREEN_BINARY=build/ScreenInterface python3 -m unittest -v soak   (in this folder)
"""

import collections
import os
import subprocess
import time
import unittest

import psutil

from harness import ScreenTestCase
from screen_model import BOTTOM_LEFT, status_text


def open_descriptors(pid):
    """What each descriptor open in the process points to; one closed meanwhile is left out."""
    seen = collections.Counter()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            seen[os.readlink("/proc/%d/fd/%s" % (pid, fd))] += 1
        except FileNotFoundError:
            pass
    return seen


def lasting_descriptors(pid, samples=5):
    """What the descriptors open in every one of several looks point to. A C library may hold a
    descriptor for a moment while it starts a child (musl's posix_spawn does); a leaked one
    stays."""
    lasting = open_descriptors(pid)
    for _ in range(samples - 1):
        time.sleep(0.002)
        lasting &= open_descriptors(pid)
    return sorted(lasting.elements())


def resident_kb(pid):
    return psutil.Process(pid).memory_info().rss // 1024


class SoakTest(ScreenTestCase):

    PASSES = 20000
    WARM_UP = 2000

    def test_descriptors_and_memory_stay_flat_over_tens_of_thousands_of_passes(self):
        self.use_clear("/bin/true")
        self.write_status(status_text())
        bottom = BOTTOM_LEFT.encode("euc_kr")
        self.start(subprocess.PIPE)
        drawn = 0
        early = None
        deadline = time.monotonic() + 240
        while drawn < self.PASSES:
            self.assertLess(time.monotonic(), deadline, "only %d passes in time" % drawn)
            drawn += os.read(self.process.stdout.fileno(), 1 << 16).count(bottom)
            if early is None and drawn >= self.WARM_UP:
                early = (lasting_descriptors(self.process.pid), resident_kb(self.process.pid))
        late = (lasting_descriptors(self.process.pid), resident_kb(self.process.pid))
        self.assertEqual(late[0], early[0], "open descriptors changed")
        self.assertLessEqual(late[1] - early[1], 64,
                             "resident memory grew from %d kB to %d kB" % (early[1], late[1]))


if __name__ == "__main__":
    unittest.main()
