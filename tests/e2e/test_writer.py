"""A careless writer and a long run: the screen never dies, never draws a broken panel, and
holds no more descriptors or memory after tens of thousands of passes than after a few."""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from harness import ScreenTestCase, require_tool, status_text

SIDE = "│".encode("euc_kr")
BOX_LINES = {
    "top": re.compile(b"^" + "┌".encode("euc_kr") + b"-{36}" + "┐".encode("euc_kr") + b"$"),
    "bottom": re.compile(b"^" + "└".encode("euc_kr") + b"-{36}" + "┘".encode("euc_kr") + b"$"),
}
PAPER = re.compile(b"^" + SIDE + rb"-----Amount 0f PAPER -- *(-?\d+)---------" + SIDE + b"$")
INK = re.compile(b"^" + SIDE + rb"-----Amount 0f INK -- *(-?\d+)------- --" + SIDE + b"$")
USER = re.compile(b"^" + SIDE + rb"-----User - *(\S+) +(-?\d+) / *(-?\d+)---------" + SIDE + b"$")
NEXT = re.compile(b"^" + SIDE + rb"-----Next - (\S*)/ *(-?\d+) papers------" + SIDE + b"$")
STATES = {(SIDE + text.encode() + SIDE) for text in (
    "---------------Printing-------------", "---------------Waiting--------------",
    "--------------Recharging------------", "--------------StopPrinter-----------",
    "--------------Stopping--------------")}
MISSING = b"Screen_Interface.txt: No such file or directory"
FIELDS = ("paper", "ink", "user", "done", "total", "next", "papers")
FIELD_INDEX = {"paper": 0, "ink": 1, "user": 2, "done": 3, "total": 4, "next": 9, "papers": 10}


def shown_values(test, drawn):
    """Checks that a panel is whole and gives the values it shows, field by field."""
    lines = drawn.split(b"\n")
    test.assertEqual(lines[-1], b"", "a panel ends with a line feed")
    lines = lines[:-1]
    if lines[-1] == MISSING:
        lines = lines[:-1]
    test.assertIn(len(lines), (9, 10), drawn)
    test.assertRegex(lines[0], BOX_LINES["top"])
    test.assertRegex(lines[-1], BOX_LINES["bottom"])
    for line in lines[1:-1]:
        test.assertTrue(line.startswith(SIDE) and line.endswith(SIDE), line)
    if len(lines) == 10:
        test.assertIn(lines[7], STATES)
    paper, ink = PAPER.match(lines[4]), INK.match(lines[5])
    user, following = USER.match(lines[6]), NEXT.match(lines[-2])
    for match in (paper, ink, user, following):
        test.assertIsNotNone(match, drawn)
    return dict(zip(FIELDS, (paper[1], ink[1], user[1], user[2], user[3], following[1],
                             following[2])))


class CarelessWriterTest(ScreenTestCase):

    def test_every_panel_is_whole_and_shows_only_values_the_writer_wrote(self):
        require_tool("clear", "ncurses-bin")
        os.remove(os.path.join(self.bin, "clear"))
        os.symlink(shutil.which("clear", path="/usr/bin:/bin"), os.path.join(self.bin, "clear"))
        clear_bytes = subprocess.run(["clear"], env={"TERM": "xterm", "PATH": "/usr/bin:/bin"},
                                     capture_output=True, check=True).stdout
        self.write_status(status_text(1, 2, "first", 3, 4, 0, 0, 0, 0, "second", 5))
        log_path = os.path.join(self.folder, "written")
        writer = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                                "careless_writer.py"),
                                   self.work, "4", "11", log_path])
        self.addCleanup(writer.kill)
        self.start_on_pty()
        while writer.poll() is None:
            self.read_for(0.2)
            self.assertIsNone(self.process.poll(), "the screen died")
        self.read_for(0.2)
        self.assertEqual(writer.wait(), 0)
        self.assertIsNone(self.process.poll(), "the screen died")

        written = {field: {b"0"} for field in FIELDS}
        written["user"] = {b"first"}
        written["next"] = {b"second"}
        for field, value in (("paper", 1), ("ink", 2), ("done", 3), ("total", 4), ("papers", 5)):
            written[field].add(str(value).encode())
        with open(log_path, encoding="utf-8") as log:
            for line in log:
                values = json.loads(line)
                for field in FIELDS:
                    written[field].add(str(values[FIELD_INDEX[field]]).encode("euc_kr"))
        panels = self.output.split(clear_bytes)[1:-1]  # the last may be cut short
        self.assertGreater(len(panels), 100)
        for drawn in panels:
            for field, value in shown_values(self, drawn).items():
                self.assertTrue(any(w.startswith(value) for w in written[field]),
                                "%s %r was never written" % (field, value))


def lasting_descriptors(pid, samples=5):
    """What the descriptors open in every one of several looks point to. A C library may hold a
    descriptor for a moment while it starts a child (musl's posix_spawn does); a leaked one stays."""
    lasting = None
    for _ in range(samples):
        seen = collections.Counter(os.readlink("/proc/%d/fd/%s" % (pid, fd))
                                   for fd in os.listdir("/proc/%d/fd" % pid))
        lasting = seen if lasting is None else lasting & seen
        time.sleep(0.002)
    return sorted(lasting.elements())


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class SoakTest(ScreenTestCase):

    PASSES = 20000
    WARM_UP = 2000

    def test_descriptors_and_memory_stay_flat_over_tens_of_thousands_of_passes(self):
        self.use_clear("/bin/true")
        self.write_status(status_text(120, 3500, "kim", 3, 10, 1, 0, 0, 0, "lee", 5))
        bottom = "└".encode("euc_kr")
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
