"""Stop signals as a terminal and an operator send them, under each shell that /bin/sh may be."""

import fcntl
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from harness import (ScreenTestCase, ShellTestCase, children_of, for_each_shell, ignoring,
                     process_state, signal_set, signals_caught, wait_for_state,
                     wait_until_delivered, waiting_to_open_fifo, write_syscall_number)
from screen_model import STATUS_FILE, panel, passes, status_text, without_time

FULL = status_text()
FULL_PANEL = panel()
KEYS = {signal.SIGINT: b"\x03", signal.SIGQUIT: b"\x1c"}
# Shells that do not end at once on a stop signal while clear runs, and how much longer they
# take: BusyBox's ash runs clear with SIGQUIT ignored, so clear goes on to its end (None);
# mksh and posh end about a second after a hangup. The screen waits for the shell either way.
SHELLS_THAT_END_LATE = {("/bin/busybox", signal.SIGQUIT): None,
                        ("/bin/mksh", signal.SIGHUP): 1.5, ("/bin/posh", signal.SIGHUP): 1.5}
STOP_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)


class GatedPassTestCase(ShellTestCase):
    """Runs the screen on a terminal with the clear of one pass held at the gate."""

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
        """Pass number, which the signal came in as clear ran, drew its panel whole, and so did
        the one after it, which clears and draws again in case the key threw that panel away;
        nothing follows."""
        drawn = passes(self.output)
        self.assertEqual(drawn.keys(), set(range(1, number + 2)))
        # A shell may first say on standard error how clear ended (posh: "Terminated").
        cut_short = without_time(drawn[number])
        said, whole = cut_short[:-len(FULL_PANEL)], cut_short[-len(FULL_PANEL):]
        self.assertEqual(whole, FULL_PANEL, "the pass draws its panel whole")
        self.assertRegex(said, rb"^([^\n\xa6]*\n)?$", "only a line of the shell's comes before it")
        self.assertEqual(without_time(drawn[number + 1]), FULL_PANEL,
                         "the pass after it draws its panel whole, and nothing follows")
        self.assert_nothing_left_running()


class EndSignalRulesTest(GatedPassTestCase):
    """The screen's own rules for more than one signal, whatever the shell, so with one: dash,
    which ends at once on a SIGTERM of its own (mksh waits for clear first)."""

    shell = "/bin/dash"

    def test_the_first_stop_signal_counts_and_one_that_ends_the_shell_alone_ends_the_screen(self):
        cases = [
            ("SIGINT, then SIGTERM, to the screen", [("screen", signal.SIGINT),
                                                    ("screen", signal.SIGTERM)], signal.SIGINT),
            ("SIGTERM to the shell alone", [("shell", signal.SIGTERM)], signal.SIGTERM),
            ("SIGKILL to the shell alone", [("shell", signal.SIGKILL)], None),
        ]
        for what, sends, ends_by in cases:
            with self.subTest(what):
                self.start_with_clear_waiting_at_pass(2)
                shell = children_of(self.process.pid)[0]
                for whom, signum in sends:
                    if whom == "screen":
                        os.kill(self.process.pid, signum)
                        wait_until_delivered(self.process.pid, signum)
                    else:
                        os.kill(shell, signum)
                        wait_for_state(shell, (None, "Z"))
                if self.poll_status(0.2) is None:
                    self.open_gate()  # still waiting for clear, which the shell left behind
                if ends_by is None:
                    self.read_until_mark(3)
                    self.assertIsNone(self.poll_status(0.1), "the screen ended")
                    self.stop_screen()
                    continue
                self.assert_ended_by(ends_by, self.wait_status())
                self.assert_last_pass_drawn_whole(2)


class SignalsTest(GatedPassTestCase):
    """Stop signals and job control, with each shell that /bin/sh may be."""

    def test_a_stop_signal_from_the_terminal_while_clear_runs_draws_the_panel_then_ends(self):
        for signum in STOP_SIGNALS:
            with self.subTest(signal=signum.name):
                self.start_with_clear_waiting_at_pass(3)
                if signum in KEYS:
                    os.write(self.master, KEYS[signum])
                else:
                    os.killpg(self.process.pid, signum)  # the whole foreground group, clear too
                late = SHELLS_THAT_END_LATE.get((self.shell, signum), 0)
                if late is None:
                    # Nothing of the pass ends on this signal, so the screen waits for clear.
                    self.assert_all_ignore(signum)
                    self.open_gate()
                elif self.poll_status(0.5 + late) is None and b"<clear 4>\n" not in self.output:
                    # Ended, or gone on to the pass that draws again: either way it no longer
                    # waits for the shell that the signal ended.
                    self.fail("the screen did not go on when its shell ended")
                self.assert_ended_by(signum, self.wait_status())
                self.assert_last_pass_drawn_whole(3)

    def assert_all_ignore(self, signum):
        """Every process of the pass but the screen ignores the signal."""
        # By descent, not by working folder, which a process in the mount namespace of the
        # test's own shows differently where the tests run in a chroot.
        others = children_of(self.process.pid, recursive=True)
        self.assertTrue(others, "the pass has no shell or clear running")
        for pid in others:
            self.assertIn(signum, signal_set(pid, "SigIgn"), "process %d" % pid)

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

    def pause_at_each_mask_change(self):
        # A shim sleeps 5 ms after each change of the screen's signal mask: just before the shell
        # starts, and (in a screen that unblocked its signals after clear) just before the panel.
        shim = os.environ.get("SCREEN_PAUSE_AFTER_MASK", "")
        self.assertTrue(os.path.exists(shim), "SCREEN_PAUSE_AFTER_MASK must name the shim")
        self.preload(shim)
        self.env["ASAN_OPTIONS"] = "verify_asan_link_order=0"

    def test_a_key_pressed_as_the_shell_is_started_ends_the_screen(self):
        self.pause_at_each_mask_change()
        self.press_ctrl_c_once_a_run(20, seed=11, spread=0.006)

    def test_a_kill_at_any_moment_after_a_panel_leaves_a_whole_panel_after_the_last_erase(self):
        self.use_real_clear()
        self.pause_at_each_mask_change()
        self.write_status(FULL)
        erase = self.clear_sequence()
        moments = random.Random(5)
        for attempt in range(20):
            signum = (signal.SIGTERM, signal.SIGHUP)[attempt % 2]
            with self.subTest(attempt=attempt + 1, signal=signum.name):
                self.start_on_pty()
                self.read_until(lambda out: out.count(b"KAVOLE") >= 1)
                time.sleep(moments.random() * 0.012)
                os.kill(self.process.pid, signum)
                self.assert_ended_by(signum, self.wait_status(5))
                self.assertEqual(without_time(self.output.rsplit(erase, 1)[-1]), FULL_PANEL)

    def use_slow_clear(self):
        """A clear that takes 20 ms, so that most keys come while it runs."""
        slow = os.path.join(self.folder, "slow-clear")
        # Written beside and renamed into place: a clear that the last screen started as it was
        # killed may still be starting this one, and a file being executed cannot be written.
        with open(slow + ".new", "w") as script:
            script.write("#!/bin/sh\nsleep 0.02\nexec '%s'\n"
                         % shutil.which("clear", path="/usr/bin:/bin"))
        os.chmod(slow + ".new", 0o755)
        os.replace(slow + ".new", slow)
        self.use_clear(slow)

    def test_the_job_stops_at_any_moment_of_a_pass_and_fg_brings_it_back_drawing(self):
        suspend = {
            "Ctrl-Z": lambda screen: os.write(self.master, b"\x1a"),
            "kill -TSTP to the screen": lambda screen: os.kill(screen, signal.SIGTSTP),
        }
        self.write_status(FULL)
        moments = random.Random(3)
        for clear, use in (("real", self.use_real_clear), ("slow", self.use_slow_clear)):
            for way, stop in suspend.items():
                with self.subTest(clear=clear, suspend=way):
                    use()
                    screen = self.start_in_job_shell()
                    for _ in range(8):
                        self.wait_for_panels(2)
                        time.sleep(moments.random() * (0.004 if clear == "real" else 0.03))
                        stop(screen)
                        self.wait_until_stopped(screen)
                        self.type_to_shell("fg")
                        self.wait_for_panels(1)
                        # Caught again, so that the next Ctrl-Z also waits for the panel.
                        self.assertIn(signal.SIGTSTP, signals_caught(screen))
                    self.wait_for_panels(2)
                    self.stop_screen()

    def test_bg_lets_the_job_run_on_and_stop_cont_pause_it(self):
        self.use_real_clear()
        self.write_status(FULL)
        screen = self.start_in_job_shell()
        self.wait_for_panels(2)
        os.write(self.master, b"\x1a")
        self.wait_until_stopped(screen)
        self.type_to_shell("bg")
        self.wait_for_panels(3)
        moments = random.Random(4)
        for _ in range(8):
            time.sleep(moments.random() * 0.004)
            os.killpg(screen, signal.SIGSTOP)
            # Stopped, or held in posix_spawn by a child that the stop caught before it ran the
            # shell: either way nothing is drawn until SIGCONT.
            deadline = time.monotonic() + 5
            while not held_by_a_stop(screen):
                self.assertLess(time.monotonic(), deadline, "SIGSTOP did not stop the job: %s"
                                % process_state(screen))
                time.sleep(0.001)
            while self.read_once(0):
                pass  # what it wrote before the stop
            quiet = len(self.output)
            self.read_for(0.1)
            self.assertNotIn(b"KAVOLE", self.output[quiet:], "the job drew while stopped")
            os.killpg(screen, signal.SIGCONT)
            self.wait_for_panels(2)
        self.type_to_shell("kill %1")
        deadline = time.monotonic() + 5
        while process_state(screen) not in (None, "Z"):
            self.assertLess(time.monotonic(), deadline, "kill %1 did not end the screen")
            self.read_for(0.02)

    def test_timeout_with_sigint_always_stops_the_screen(self):
        # timeout gives the screen's own status with --preserve-status (128 + the signal for one
        # that ended it), where it would give 124 however the screen ended. The runs go side by
        # side, each sending its SIGINT at its own moment of a pass.
        self.use_clear("/bin/true")
        self.write_status(FULL)
        started = time.monotonic()
        runs = [subprocess.Popen(["timeout", "--preserve-status", "-s", "INT", "0.2",
                                  *self.command()], cwd=self.work, env=self.env,
                                 stdout=subprocess.DEVNULL, start_new_session=True)
                for _ in range(20)]
        for run in runs:
            self.addCleanup(end_group, run)
        for attempt, run in enumerate(runs):
            self.assertEqual(run.wait(timeout=10), 128 + signal.SIGINT, "run %d" % (attempt + 1))
        self.assertLess(time.monotonic() - started, 3, "the runs took too long")
        self.assert_nothing_left_running()

    def test_sigint_while_writing_to_a_terminal_nobody_reads_ends_the_screen(self):
        self.write_status(FULL)
        self.env["SCREEN_QUIET"] = "1"
        self.start_on_pty()
        # Nobody reads the terminal, so its buffer fills and the screen blocks in write(2).
        blocked_in_write(self, self.process.pid)
        os.kill(self.process.pid, signal.SIGINT)
        self.assert_ended_by(signal.SIGINT, self.wait_status())


class OutputThatTakesNothingTest(ScreenTestCase):

    def test_a_stop_signal_ends_the_screen_within_half_a_second_when_the_panel_cannot_leave(self):
        # Standard output is a pipe that is full before the screen starts, and nobody reads it.
        for held in (True, False):
            with self.subTest(signal_held_from_clear=held):
                self.reset_steps()
                self.write_status(FULL)
                self.env["SCREEN_QUIET"] = "1"
                self.hold_clear(1)
                reader, writer = os.pipe()
                # Python before 3.10 lacks the name of Linux's F_GETPIPE_SZ.
                capacity = fcntl.fcntl(writer, getattr(fcntl, "F_GETPIPE_SZ", 1032))
                os.write(writer, b"x" * capacity)
                self.start(writer)
                os.close(writer)
                self.wait_at_gate()
                if held:
                    os.kill(self.process.pid, signal.SIGTERM)
                    self.open_gate()
                    # The grace starts as the panel is written, not as the shell ends.
                    blocked_in_write(self, self.process.pid)
                else:
                    self.open_gate()
                    blocked_in_write(self, self.process.pid)
                    os.kill(self.process.pid, signal.SIGTERM)
                sent = time.monotonic()
                self.assertEqual(self.process.wait(timeout=5), -signal.SIGTERM)
                self.assertLess(time.monotonic() - sent, 0.5)
                os.close(reader)


    def test_signals_after_the_first_do_not_stretch_its_grace(self):
        # Someone pressing Ctrl-C again and again at a frozen terminal.
        start_blocked_in_write(self)
        first = time.monotonic()
        while self.process.poll() is None and time.monotonic() - first < 2.5:
            os.kill(self.process.pid, signal.SIGTERM)
            time.sleep(0.05)
        self.assertEqual(self.process.wait(timeout=5), -signal.SIGTERM)
        self.assertLess(time.monotonic() - first, 1.0, "the screen ran on past the first grace")

    def test_ctrl_z_while_the_panel_cannot_leave_does_not_end_the_screen(self):
        # Run without a job-control shell above it, the screen cannot stop (the kernel drops the
        # stop for a group no shell watches), so it must go on drawing once the output drains.
        self.write_status(FULL)
        self.env["SCREEN_QUIET"] = "1"
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.start(writer)
        os.close(writer)
        blocked_in_write(self, self.process.pid)
        os.kill(self.process.pid, signal.SIGTSTP)
        time.sleep(0.4)  # past the grace
        data = b""
        while data.count(b"KAVOLE") < 200 and (chunk := os.read(reader, 65536)):
            data += chunk
        # Asked while the pipe is still read: once it is closed, the screen ends by SIGPIPE.
        self.assertIsNone(self.process.poll(), "Ctrl-Z ended the screen")
        self.assertGreaterEqual(data.count(b"KAVOLE"), 200)


def end_group(run):
    """Kills what is left of a run and its process group (a screen that outlived its timeout)."""
    try:
        os.killpg(run.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    run.wait()


def held_by_a_stop(screen):
    """Whether the screen is stopped, or held in posix_spawn by a child that is stopped."""
    state = process_state(screen)
    return state == "T" or (state == "D" and any(process_state(child) == "T"
                                                 for child in children_of(screen)))


def start_blocked_in_write(test):
    """Starts the screen on a pipe that nobody reads, and waits until it is blocked writing a
    panel."""
    test.write_status(FULL)
    test.env["SCREEN_QUIET"] = "1"
    reader, writer = os.pipe()
    test.addCleanup(os.close, reader)
    test.start(writer)
    os.close(writer)
    blocked_in_write(test, test.process.pid)


def blocked_in_write(test, pid):
    """Waits until the process is blocked in write(2) to standard output."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        # Looked up each time: the process may still be the launcher (unshare, then the machine's
        # /bin/sh) that execs the screen, whose program and so whose number may differ.
        write = write_syscall_number(pid)
        with open("/proc/%d/syscall" % pid) as call:
            if call.read().split()[:2] == [write, "0x1"]:
                return
        time.sleep(0.005)
    test.fail("the screen never blocked writing its panel")


class GraceTimerTest(ScreenTestCase):
    """The grace on its POSIX timer, and on alarm() when no timer can be made (a second)."""

    TIMERS = {"POSIX timer": 0.2, "alarm, timer_create failing": 1.0}

    def use_timer(self, timer):
        self.preloaded = None
        if timer.startswith("alarm"):
            shim = os.environ.get("SCREEN_FAIL_TIMER", "")
            self.assertTrue(os.path.exists(shim), "SCREEN_FAIL_TIMER must name the shim")
            self.preload(shim)
            self.env["ASAN_OPTIONS"] = "verify_asan_link_order=0"

    def test_a_sigalrm_sent_by_hand_does_not_cut_the_grace_short(self):
        for timer, grace in self.TIMERS.items():
            with self.subTest(timer=timer):
                self.use_timer(timer)
                start_blocked_in_write(self)
                sent = time.monotonic()
                # SIGINT, whose lower number has it taken before the SIGALRMs even when they all
                # wait together.
                os.kill(self.process.pid, signal.SIGINT)
                for _ in range(3):
                    os.kill(self.process.pid, signal.SIGALRM)
                self.assertEqual(self.process.wait(timeout=10), -signal.SIGINT)
                self.assertGreater(time.monotonic() - sent, grace * 0.75, "ended before the grace")

    def test_a_sigalrm_sent_by_hand_while_it_draws_is_of_no_account(self):
        for timer in self.TIMERS:
            with self.subTest(timer=timer):
                self.use_timer(timer)
                self.write_status(FULL)
                self.start_on_pty()
                self.wait_for_panels(2)
                for _ in range(5):
                    os.kill(self.process.pid, signal.SIGALRM)
                    self.wait_for_panels(2)
                self.assertIsNone(self.process.poll(), "SIGALRM ended the screen")

    def test_without_a_posix_timer_a_stop_signal_still_waits_for_the_panel_and_ends(self):
        self.use_timer("alarm, timer_create failing")
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                self.reset_steps()
                self.write_status(FULL)
                self.hold_clear(2)
                self.start_on_pty()
                self.read_until_mark(2)
                self.wait_at_gate()
                os.kill(self.process.pid, signum)
                self.open_gate()
                self.assertEqual(os.WTERMSIG(self.wait_status()), signum)
                drawn = passes(self.output)
                self.assertEqual(drawn.keys(), {1, 2, 3})
                self.assertEqual(without_time(drawn[3]), FULL_PANEL)

    def test_without_a_posix_timer_the_grace_still_ends_a_blocked_write(self):
        self.use_timer("alarm, timer_create failing")
        start_blocked_in_write(self)
        sent = time.monotonic()
        os.kill(self.process.pid, signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=10), -signal.SIGTERM)
        self.assertLess(time.monotonic() - sent, 3.0)


class StatusFileThatBlocksTest(ScreenTestCase):

    def test_a_stop_signal_while_it_waits_to_open_the_status_file_draws_then_ends(self):
        # A FIFO in the status file's place, which nobody writes: opening it waits for ever. The
        # signal cuts the read short, and the pass clears and draws the record as it stands, with
        # no error line, since that is no fault of the file.
        os.mkfifo(os.path.join(self.work, STATUS_FILE))
        self.start(subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not waiting_to_open_fifo(self.process.pid):
            self.assertLess(time.monotonic(), deadline, "the screen never opened the FIFO")
            time.sleep(0.005)
        os.kill(self.process.pid, signal.SIGTERM)
        written, _ = self.process.communicate(timeout=5)
        self.assertEqual(self.process.returncode, -signal.SIGTERM)
        nothing_read = panel("Waiting", paperAmount=0, inkAmount=0, userName="", userDone=0,
                             userTotal=0, nextName="", nextPapers=0)
        self.assertEqual(without_time(written), b"<clear 1>\n" + nothing_read)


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









for_each_shell(SignalsTest, globals())

if __name__ == "__main__":
    unittest.main()
