"""What a person sees after each stop key: the last panel whole, then the shell's prompt."""

import os
import random
import time
import unittest

from harness import (JOB_PROMPT, STOP_KEYS, ScreenTestCase, ShellTestCase, for_each_shell,
                     process_state, shown_after_stop, waiting_to_open_fifo)
from screen_model import STATUS_FILE, panel, status_text, without_time

FULL = status_text()
FULL_PANEL = panel()


class JobShellKeys:
    """Keys pressed at the screen as the foreground job of an interactive bash."""

    def press(self, screen, key):
        """Presses the key and waits until bash has its prompt back, the screen stopped (Ctrl-Z)
        or gone; gives where the output stood before the key."""
        mark = len(self.output)
        os.write(self.master, STOP_KEYS[key][0])
        if key == "Ctrl-Z":
            self.wait_until_stopped(screen)
        else:
            self.read_until(lambda out: out[mark:].endswith(JOB_PROMPT)
                            and process_state(screen) in (None, "Z"), 5)
        return mark

    def read_until_pass(self, number):
        """Reads until the stand-in clear of pass number has marked it; gives the mark, as the
        terminal shows it (with CR LF)."""
        mark = b"<clear %d>\r\n" % number
        self.read_until(lambda out: mark in out)
        return mark

    def assert_shows_panel_then_prompt(self, erase, key, drawn=FULL_PANEL):
        shown = shown_after_stop(self.output, erase, drawn, key, JOB_PROMPT)
        self.assertIsNone(shown, "after %s and the last erase, the terminal shows %r"
                          % (key, shown and shown[-700:]))


class StopKeysTest(JobShellKeys, ShellTestCase):
    """Each key at scattered moments of a pass, with the real clear, under each shell that
    /bin/sh may be."""

    def test_after_each_stop_key_the_terminal_shows_the_panel_whole_then_the_prompt(self):
        self.use_real_clear()
        self.write_status(FULL)
        erase = self.clear_sequence()
        moments = random.Random(21)
        screen = self.start_in_job_shell()
        for key in STOP_KEYS:
            for press in range(15):
                with self.subTest(key=key, press=press + 1):
                    self.wait_for_panels(2)
                    time.sleep(moments.random() * 0.004)
                    self.press(screen, key)
                    self.assert_shows_panel_then_prompt(erase, key)
                    if key == "Ctrl-Z":
                        self.type_to_shell("fg")
                    else:
                        screen = self.run_screen_in_job_shell()
        self.wait_for_panels(2)


class KeyBeforeThePanelIsShownTest(JobShellKeys, ScreenTestCase):
    """A key that comes once a panel is written but before the terminal has taken it throws the
    panel away; the screen, then waiting to open a status file that nobody writes, draws again."""

    def start_with_a_panel_left_unread(self):
        """Runs the screen until its third panel is written, unread, and its fourth pass waits to
        open a FIFO in the status file's place; gives the screen's process id."""
        if os.path.lexists(os.path.join(self.work, STATUS_FILE)):
            os.remove(os.path.join(self.work, STATUS_FILE))  # the FIFO a run before left
        self.write_status(FULL)
        self.hold_clear(3)
        self.file_for_pass(4, "fifo")
        screen = self.start_in_job_shell()
        self.read_until_pass(3)
        self.wait_at_gate()
        self.open_gate()  # from here on nothing reads the terminal until the key
        deadline = time.monotonic() + 20
        while not waiting_to_open_fifo(screen):
            self.assertLess(time.monotonic(), deadline, "the screen never opened the FIFO")
            time.sleep(0.005)
        return screen

    def test_each_key_leaves_the_panel_of_the_pass_it_cut_short_then_the_prompt(self):
        for key in STOP_KEYS:
            with self.subTest(key=key):
                self.reset_steps()
                self.stop_screen()
                screen = self.start_with_a_panel_left_unread()
                self.press(screen, key)
                self.assertIn(b"<clear 4>\r\n", self.output,
                              "the pass the key cut short drew nothing")
                self.assert_shows_panel_then_prompt(b"<clear 4>\r\n", key)

    def test_a_read_cut_short_by_ctrl_z_names_no_error_and_is_read_again_after_fg(self):
        screen = self.start_with_a_panel_left_unread()
        self.press(screen, "Ctrl-Z")
        self.assert_shows_panel_then_prompt(b"<clear 4>\r\n", "Ctrl-Z")
        self.type_to_shell("fg")
        deadline = time.monotonic() + 20
        while not waiting_to_open_fifo(screen):
            self.assertLess(time.monotonic(), deadline, "after fg the screen did not read again")
            self.read_for(0.005)
        with open(os.path.join(self.work, STATUS_FILE), "wb") as fifo:
            fifo.write(status_text(paperAmount=77))
        expected = panel(paperAmount=77)
        mark = self.read_until_pass(5)
        self.read_until(lambda out: without_time(
            out.split(mark, 1)[1].replace(b"\r\n", b"\n")) == expected)

for_each_shell(StopKeysTest, globals())

if __name__ == "__main__":
    unittest.main()
