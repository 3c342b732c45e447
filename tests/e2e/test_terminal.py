"""The screen in a real terminal: tmux, the real clear, and luit converting EUC-KR to UTF-8."""

import os
import subprocess
import time
import unittest

from harness import BINARY, ScreenTestCase, processes_in, require_tool
from screen_model import paper_amount_shown, status_text

CHECK_LUIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                          "check-luit.sh")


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
        pids = ",".join(str(pid) for pid in processes_in(self.folder)) or "0"
        running = subprocess.run(["ps", "-o", "pid,ppid,pgid,tpgid,stat,wchan:24,tty,args",
                                  "-p", pids], capture_output=True, text=True).stdout
        self.fail("the pane never showed %s; it shows:\n%s\nprocesses in the test folder:\n%s"
                  % (what, self.pane(), running))

    def start_shell_in_tmux(self):
        require_tool("tmux", "tmux")
        require_tool("clear", "ncurses-bin")
        check = subprocess.run(["sh", CHECK_LUIT], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.socket = "screen-test-" + os.path.basename(self.folder)  # one server a test
        self.tmux_env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC",
                         "HOME": self.folder, "TMPDIR": self.folder}
        self.tmux("new-session", "-d", "-s", "screen", "-x", "80", "-y", "24", "sh")
        self.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"],
                        capture_output=True)

    def test_the_panel_reads_right_through_luit_and_one_ctrl_c_returns_to_the_shell(self):
        self.start_shell_in_tmux()
        self.write_status(status_text(userName="박서연하", printing=0, recharging=1,
                                      nextName="김민수"))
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

    def start_demo(self):
        self.start_shell_in_tmux()
        demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                            "run-demo.sh")
        self.tmux("send-keys", "-t", "screen",
                  "'%s' '%s'; echo demo-ended" % (demo, BINARY), "Enter")
        first = self.wait_pane(lambda text: "Now Time" in text and "└" in text, "a panel")
        scratch = [n for n in os.listdir(self.folder) if n.startswith("screen-demo.")]
        self.assertEqual(len(scratch), 1, "the demo runs in one scratch folder")
        return first, os.path.join(self.folder, scratch[0])

    def assert_cleaned_up(self, scratch, timeout):
        """Within the timeout, the demo's folder is removed and nothing runs in it. After a
        hangup the screen ends by its own, finishing its pass, when luit (which the demo waits
        for) may have ended already: so it may outlive the folder by a moment."""
        deadline = time.monotonic() + timeout
        while ((os.path.exists(scratch) or processes_in(scratch)) and
               time.monotonic() < deadline):
            time.sleep(0.01)
        self.assertFalse(os.path.exists(scratch), "the scratch folder is removed")
        self.assertEqual(processes_in(scratch), [], "the demo writer is stopped")

    def test_the_demo_shows_a_live_panel_and_one_ctrl_c_stops_it_at_once_and_cleans_up(self):
        first, scratch = self.start_demo()
        paper = paper_amount_shown(first)
        self.wait_pane(lambda text: paper_amount_shown(text) not in (None, paper),
                       "the paper amount changing", timeout=10)
        self.tmux("send-keys", "-t", "screen", "C-c")
        pressed = time.monotonic()
        # The demo has stopped once its folder is gone, which it removes after the writer has
        # ended. That is the moment the bound is about, watched here directly: the pane shows
        # it only once tmux has taken in what luit still held and the shell has written its
        # line, and reading the pane starts a tmux client each time, all slow on a loaded
        # machine and none of it the demo's.
        deadline = pressed + 20
        while os.path.exists(scratch) and time.monotonic() < deadline:
            time.sleep(0.001)
        stopped = time.monotonic() - pressed
        self.wait_pane(lambda text: "demo-ended" in text.split("echo demo-ended")[-1],
                       "the shell after one Ctrl-C")
        self.assertLess(stopped, 0.7, "Ctrl-C waited for the writer")
        self.assert_cleaned_up(scratch, 0)

    def test_closing_the_terminal_during_the_demo_cleans_up(self):
        _, scratch = self.start_demo()
        self.tmux("kill-server")
        self.assert_cleaned_up(scratch, 5)

if __name__ == "__main__":
    unittest.main()
