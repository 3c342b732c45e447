"""The screen in a real terminal: tmux, the real clear, and luit converting EUC-KR to UTF-8."""

import os
import subprocess
import time
import unittest

from harness import BINARY, ScreenTestCase, require_tool, status_text

ENCODINGS = "/usr/share/fonts/X11/encodings"


class RealTerminalTest(ScreenTestCase):

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              env=self.tmux_env, check=True, capture_output=True).stdout

    def pane(self):
        return self.tmux("capture-pane", "-p", "-t", "screen").decode("utf-8", "replace")

    def wait_pane(self, predicate, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.pane()
            if predicate(text):
                return text
            time.sleep(0.05)
        self.fail("the pane never showed %s; it shows:\n%s" % (what, self.pane()))

    def test_the_panel_reads_right_through_luit_and_one_ctrl_c_returns_to_the_shell(self):
        require_tool("tmux", "tmux")
        require_tool("luit", "x11-utils")
        require_tool("clear", "ncurses-bin")
        self.assertTrue(os.path.isdir(ENCODINGS), "luit needs the Debian package xfonts-encodings")
        self.write_status(status_text(120, 3500, "박서연하", 3, 10, 0, 0, 1, 0, "김민수", 5))
        self.socket = "screen-test-%d" % os.getpid()
        self.tmux_env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC",
                         "HOME": self.folder}
        self.tmux("new-session", "-d", "-s", "screen", "-x", "80", "-y", "24", "sh")
        self.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"],
                        capture_output=True)
        self.tmux("send-keys", "-t", "screen",
                  "cd '%s' && luit -encoding eucKR '%s'; echo screen-ended" % (self.work, BINARY),
                  "Enter")
        shown = self.wait_pane(lambda text: "KAVOLE_PRINTSCREEN" in text and "└" in text,
                               "a whole panel")
        for expected in ("┌" + "-" * 36 + "┐",
                         "│---------KAVOLE_PRINTSCREEN---------│",
                         "│-----Amount 0f PAPER -- 120---------│",
                         "│-----User - 박서연하  3 /10---------│",
                         "│--------------Recharging------------│",
                         "│-----Next - 김민수/ 5 papers------│",
                         "└" + "-" * 36 + "┘"):
            self.assertIn(expected, shown)
        self.assertEqual(shown.count("KAVOLE_PRINTSCREEN"), 1, "clear wiped the last panel")
        self.tmux("send-keys", "-t", "screen", "C-c")
        self.wait_pane(lambda text: "screen-ended" in text.split("echo screen-ended")[-1],
                       "the shell after one Ctrl-C")


if __name__ == "__main__":
    unittest.main()
