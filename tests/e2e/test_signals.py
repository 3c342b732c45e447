"""Stop signals as a terminal and an operator send them, under each shell that /bin/sh may be."""

import os
import random
import signal
import subprocess
import time
import unittest

from harness import (ScreenTestCase, ignoring, panel, passes, status_text, without_time,
                     write_syscall_number)

FULL = status_text()
FULL_PANEL = panel()
KEYS = {signal.SIGINT: b"\x03", signal.SIGQUIT: b"\x1c"}
STOP_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)


class SignalsTest(ScreenTestCase):
    """Runs with the machine's /bin/sh; the subclasses below put another shell in its place."""

    shell = None

    def setUp(self):
        super().setUp()
        if self.shell is not None:
            if not os.access(self.shell, os.X_OK):
                self.skipTest("%s is not installed" % self.shell)
            self.bind_over(self.shell, "/bin/sh")

    def start_with_clear_waiting_at_pass(self, number):
        self.reset_steps()
        self.write_status(FULL)
        self.hold_clear(number)
        self.start_on_pty()
        self.read_until_mark(number)
        self.wait_at_gate()

    def assert_ended_by(self, signum, status):
        self.assertTrue(os.WIFSIGNALED(status), "the screen exited with status %d" % status)
        self.assertEqual(signal.Signals(os.WTERMSIG(status)), signum)

    def assert_last_pass_drawn_whole(self, number):
        tail = self.output.split(b"<clear %d>\n" % number, 1)[1]
        self.assertEqual(passes(self.output).keys(), set(range(1, number + 1)))
        self.assertEqual(without_time(tail), FULL_PANEL,
                         "the pass draws its panel whole, and nothing follows it")
        self.assert_nothing_left_running()

    def test_a_stop_signal_from_the_terminal_while_clear_runs_draws_the_panel_then_ends(self):
        for signum in STOP_SIGNALS:
            with self.subTest(signal=signum.name):
                self.start_with_clear_waiting_at_pass(3)
                if signum in KEYS:
                    os.write(self.master, KEYS[signum])
                else:
                    os.killpg(self.process.pid, signum)  # the whole foreground group, clear too
                if self.poll_status(0.5) is None:
                    # BusyBox's shell runs the last command of sh -c with SIGQUIT ignored, so
                    # there clear goes on to its end; the screen must end when it does.
                    self.assertEqual((self.shell, signum), ("/bin/busybox", signal.SIGQUIT))
                    self.open_gate()
                self.assert_ended_by(signum, self.wait_status())
                self.assert_last_pass_drawn_whole(3)

    def test_a_stop_signal_to_the_screen_alone_waits_for_clear_then_draws_and_ends(self):
        for signum in STOP_SIGNALS:
            with self.subTest(signal=signum.name):
                self.start_with_clear_waiting_at_pass(2)
                os.kill(self.process.pid, signum)
                time.sleep(0.1)  # time enough for a wrongly handled signal to end the screen
                self.assertIsNone(self.process.poll(), "the screen left clear running")
                self.open_gate()
                self.assert_ended_by(signum, self.wait_status())
                self.assert_last_pass_drawn_whole(2)

    def press_ctrl_c_once_a_run(self, runs, seed, spread):
        """Runs the screen again and again, pressing Ctrl-C once a run at a moment up to spread
        seconds after its second panel; each press must end the screen by SIGINT."""
        self.use_real_clear()
        self.write_status(FULL)
        moments = random.Random(seed)
        for attempt in range(runs):
            self.start_on_pty()
            self.read_until(lambda out: out.count(b"KAVOLE") >= 2)
            time.sleep(moments.random() * spread)
            os.write(self.master, b"\x03")
            status = self.wait_status(5)
            self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
                            "press %d did not end the screen by SIGINT" % (attempt + 1))

    def test_one_ctrl_c_at_any_moment_ends_the_screen(self):
        # Most of a pass is spent starting the shell and clear; a key pressed just as the shell
        # starts or ends must not be lost either.
        self.press_ctrl_c_once_a_run(30, seed=7, spread=0.005)

    def test_a_key_pressed_just_after_the_stop_signals_are_blocked_ends_the_screen(self):
        # A shim sleeps 5 ms right after the screen blocks its stop signals, so that most presses
        # land in that moment, before the shell is started.
        shim = os.environ.get("SCREEN_PAUSE_AFTER_BLOCK", "")
        self.assertTrue(os.path.exists(shim), "SCREEN_PAUSE_AFTER_BLOCK must name the shim")
        self.preload(shim)
        self.env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        self.press_ctrl_c_once_a_run(20, seed=11, spread=0.006)

    def test_timeout_with_sigint_always_stops_the_screen(self):
        self.use_clear("/bin/true")
        self.write_status(FULL)
        for attempt in range(20):
            started = time.monotonic()
            run = subprocess.run(["timeout", "-s", "INT", "0.2", *self.command()], cwd=self.work,
                                 env=self.env, stdout=subprocess.DEVNULL, timeout=10)
            self.assertEqual(run.returncode, 124, "run %d" % (attempt + 1))
            self.assertLess(time.monotonic() - started, 3, "run %d took too long" % (attempt + 1))
        self.assert_nothing_left_running()

    def test_sigint_while_writing_to_a_terminal_nobody_reads_ends_the_screen(self):
        write = write_syscall_number()
        self.write_status(FULL)
        self.env["SCREEN_QUIET"] = "1"
        self.start_on_pty()
        # Nobody reads the terminal, so its buffer fills and the screen blocks in write(2).
        deadline = time.monotonic() + 20
        blocked = False
        while time.monotonic() < deadline and not blocked:
            with open("/proc/%d/syscall" % self.process.pid) as call:
                blocked = call.read().split()[:2] == [write, "0x1"]
            if not blocked:
                time.sleep(0.01)
        self.assertTrue(blocked, "the screen never blocked writing to the terminal")
        os.kill(self.process.pid, signal.SIGINT)
        self.assert_ended_by(signal.SIGINT, self.wait_status())


class IgnoredAtStartTest(ScreenTestCase):

    def test_a_stop_signal_ignored_when_the_screen_starts_stays_ignored(self):
        # As under nohup, or for a background job: the screen keeps what it was given.
        self.write_status(FULL)
        self.start(subprocess.DEVNULL, before_exec=ignoring(signal.SIGINT))
        time.sleep(0.1)
        for _ in range(5):
            os.kill(self.process.pid, signal.SIGINT)
            time.sleep(0.05)
        self.assertIsNone(self.process.poll(), "an ignored SIGINT ended the screen")
        os.kill(self.process.pid, signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=20), -signal.SIGTERM)


class DashSignalsTest(SignalsTest):
    shell = "/bin/dash"


class BashSignalsTest(SignalsTest):
    shell = "/bin/bash"


class BusyboxSignalsTest(SignalsTest):
    shell = "/bin/busybox"


if __name__ == "__main__":
    unittest.main()
