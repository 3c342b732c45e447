"""The demo writer in examples/: every step it writes is a whole status file, every state of the
panel shows, and a stop leaves nothing behind but the status file."""

import os
import signal
import subprocess
import shutil
import tempfile
import time
import unittest

from harness import ScreenTestCase
from screen_model import STATE_LINES, passes, status_text

WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                      "demo-writer.sh")
STEPS = 72

# Differs from every value the writer writes, so that a panel showing the writer's last value
# read all eleven.
SENTINEL = status_text(paperAmount=-11, inkAmount=-11, userName="first", userDone=-11,
                       userTotal=-11, printing=-11, stopPrinter=-11, recharging=-11,
                       stopping=-11, nextName="first", nextPapers=-11)


def step(number):
    """The status file of one step, as the writer prints it."""
    return subprocess.run(["sh", WRITER, "--print", str(number)], capture_output=True,
                          check=True).stdout


class DemoWriterStepsTest(ScreenTestCase):

    def test_every_step_is_read_whole_and_every_state_shows(self):
        # Each step's file comes after the sentinel's, so a value the screen did not read from
        # the step would show the sentinel's.
        self.write_status(SENTINEL)
        for number in range(STEPS):
            self.file_for_pass(2 * number + 2, "txt", step(number))
            self.file_for_pass(2 * number + 3, "txt", SENTINEL)
        self.start_on_pty()
        self.read_until_mark(2 * STEPS + 2, timeout=60)
        drawn = passes(self.output)
        states = set()
        hangul = False
        for number in range(STEPS):
            with self.subTest(step=number):
                shown = drawn[2 * number + 2]
                next_line = [line for line in shown.split(b"\n") if b"-----Next - " in line]
                self.assertEqual(len(next_line), 1, shown)
                self.assertNotIn(b"/-11 papers", next_line[0], "the step was not read whole")
                found = [state for state, line in STATE_LINES.items()
                         if state and line.encode("euc_kr") in shown]
                states.add(found[0] if found else None)
                user_line = [line for line in shown.split(b"\n") if b"-----User - " in line]
                hangul = hangul or any(byte >= 0x80 for byte in user_line[0][len(b"\xa6\xa2"):-2])
        self.assertEqual(states, set(STATE_LINES), "every state line, and none, shows")
        self.assertTrue(hangul, "some user has a Hangul name")


class DemoWriterRunTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="screen-demo-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_replaces_the_file_whole_and_leaves_no_temporary_file_when_stopped(self):
        for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                writer = subprocess.Popen(["sh", WRITER], cwd=self.folder,
                                          env=dict(os.environ, DEMO_INTERVAL="0.01"))
                self.addCleanup(writer.kill)
                path = os.path.join(self.folder, "Screen_Interface.txt")
                # Reads the file over and over while the writer replaces it every 10 ms, for
                # up to ten seconds or fifty complete reads.
                complete = 0
                deadline = time.monotonic() + 10
                while complete < 50 and time.monotonic() < deadline:
                    try:
                        with open(path, "rb") as status:
                            data = status.read()
                    except FileNotFoundError:
                        time.sleep(0.001)
                        continue  # not written yet
                    self.assertEqual(len(data.split()), 11, "a reader met half a file: %r" % data)
                    self.assertTrue(data.endswith(b"\n"), data)
                    complete += 1
                    time.sleep(0.001)
                self.assertEqual(complete, 50)
                writer.send_signal(signum)
                self.assertEqual(writer.wait(timeout=10), 128 + signum)
                self.assertEqual(os.listdir(self.folder), ["Screen_Interface.txt"])
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
