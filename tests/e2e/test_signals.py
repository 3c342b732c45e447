"""Signals as a terminal and an operator send them."""

import os
import random
import shutil
import signal
import time
import unittest

from harness import ScreenTestCase, panel, passes, require_tool, status_text

FULL = status_text(120, 3500, "kim", 3, 10, 1, 0, 0, 0, "lee", 5)
PANEL_BYTES = len(panel(120, 3500, "kim", 3, 10, "Printing", "lee", 5))


class SignalsTest(ScreenTestCase):

    def start_with_clear_waiting_at_pass(self, number):
        self.write_status(FULL)
        self.make_gate()
        self.step(number, "gate")
        self.start_on_pty()
        self.read_until_mark(number)

    def assert_key_ends_the_screen_by(self, key, signum):
        self.start_with_clear_waiting_at_pass(3)
        os.write(self.master, key)
        status = self.wait_status()
        self.assertTrue(os.WIFSIGNALED(status), "the screen exited with status %d" % status)
        self.assertEqual(os.WTERMSIG(status), signum)
        tail = self.output.split(b"<clear 3>\n", 1)[1]
        self.assertEqual(tail, b"", "nothing is drawn after the key")

    def test_ctrl_c_while_clear_runs_ends_the_screen_by_sigint(self):
        self.assert_key_ends_the_screen_by(b"\x03", signal.SIGINT)

    def test_ctrl_backslash_while_clear_runs_ends_the_screen_by_sigquit(self):
        self.assert_key_ends_the_screen_by(b"\x1c", signal.SIGQUIT)

    def test_one_ctrl_c_at_any_moment_ends_the_screen(self):
        # Most of a pass is spent starting the shell and clear; a key pressed just as the shell
        # starts or ends must not be lost either. Thirty presses at scattered moments.
        require_tool("clear", "ncurses-bin")
        os.remove(os.path.join(self.bin, "clear"))
        os.symlink(shutil.which("clear", path="/usr/bin:/bin"), os.path.join(self.bin, "clear"))
        self.write_status(FULL)
        moments = random.Random(7)
        for attempt in range(30):
            self.start_on_pty()
            self.read_until(lambda out: out.count(b"KAVOLE") >= 2)
            time.sleep(moments.random() * 0.005)
            os.write(self.master, b"\x03")
            status = self.wait_status(5)
            self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
                            "press %d did not end the screen by SIGINT" % (attempt + 1))

    def test_sigint_to_the_screen_alone_while_clear_runs_is_ignored(self):
        self.start_with_clear_waiting_at_pass(2)
        os.kill(self.process.pid, signal.SIGINT)
        time.sleep(0.1)  # give a wrongly handled signal the time to end the screen
        self.assertIsNone(self.process.poll())
        self.open_gate()
        self.read_until_mark(4)
        drawn = passes(self.output)
        self.assertEqual(len(drawn[2]), PANEL_BYTES, "the pass goes on to draw its panel")
        self.assertEqual(len(drawn[3]), PANEL_BYTES)
        self.assertIsNone(self.process.poll())

    def test_sigint_while_writing_to_a_terminal_nobody_reads_ends_the_screen(self):
        self.write_status(FULL)
        self.env["SCREEN_QUIET"] = "1"
        self.start_on_pty()
        # Nobody reads the terminal, so its buffer fills and the screen blocks in write(2).
        deadline = time.monotonic() + 20
        blocked = False
        while time.monotonic() < deadline and not blocked:
            with open("/proc/%d/syscall" % self.process.pid) as call:
                fields = call.read().split()
            blocked = fields[:2] == ["1", "0x1"]
            if not blocked:
                time.sleep(0.01)
        self.assertTrue(blocked, "the screen never blocked writing to the terminal")
        os.kill(self.process.pid, signal.SIGINT)
        status = self.wait_status()
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(os.WTERMSIG(status), signal.SIGINT)


if __name__ == "__main__":
    unittest.main()
