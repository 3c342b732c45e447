"""The time line with the screen's clock moved past 2038 and with a clock that fails, through a
shim loaded into the screen alone (tests/MoveClock.cpp)."""

import datetime
import os
import time
import unittest

from harness import ScreenTestCase, screen_clock
from screen_model import TIME_PATTERN, panel, passes, status_text, without_time

# 2041-01-01 00:00:00 UTC, past the last second a 32-bit time_t holds (2038-01-19 03:14:07).
PAST_2038 = 2240611200
EPOCH = datetime.datetime(1970, 1, 1)


class ClockTest(ScreenTestCase):

    def setUp(self):
        super().setUp()
        shim = os.environ.get("SCREEN_MOVE_CLOCK", "")
        self.assertTrue(os.path.exists(shim), "SCREEN_MOVE_CLOCK must name the shim")
        self.preload(shim)
        # Under AddressSanitizer the shim comes before its runtime, which it leaves alone.
        self.env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        self.write_status(status_text())

    def run_passes(self, shift):
        """Runs three passes with the clock moved by shift seconds (or failing) and gives them."""
        self.env["SCREEN_CLOCK_SHIFT"] = str(shift)
        self.start_on_pty()
        self.read_until_mark(4)
        return passes(self.output)

    def test_the_time_past_2038_is_shown(self):
        shift = PAST_2038 - int(time.time())
        started = int(screen_clock())
        drawn = self.run_passes(shift)
        ended = int(time.time()) + 1
        for number in (1, 2, 3):
            self.assertEqual(without_time(drawn[number]), panel(), "pass %d" % number)
            shown = TIME_PATTERN.search(drawn[number]).group(1).decode()
            # Counted from the epoch, since this Python's own time_t may end in 2038.
            low, high = ((EPOCH + datetime.timedelta(seconds=moment + shift))
                         .strftime("%Y-%m-%d %H:%M:%S") for moment in (started, ended))
            self.assertTrue(low <= shown <= high, "pass %d shows %s, not between %s and %s"
                            % (number, shown, low, high))

    def test_a_clock_that_fails_shows_the_unknown_time_on_a_whole_panel(self):
        drawn = self.run_passes("fail")
        for number in (1, 2, 3):
            self.assertEqual(drawn[number], panel(when="????-??-?? ??:??:??"), "pass %d" % number)


if __name__ == "__main__":
    unittest.main()
