"""Standard output: each panel leaves in one write, and when the output goes away the screen
says so once and ends, instead of running unseen."""

import errno
import fcntl
import os
import signal
import socket
import termios
import subprocess
import time
import unittest

from harness import ScreenTestCase, ignoring
from screen_model import panel, status_text, without_time

# musl's wording where it differs from glibc's, which Python's os.strerror gives here.
MUSL_WORDING = {errno.EIO: "I/O error"}
FULL = status_text()


class OneWriteTest(ScreenTestCase):

    def test_each_panel_leaves_in_one_write(self):
        # A socket of messages keeps the bounds of each write: one message, one write.
        self.write_status(FULL)
        self.env["SCREEN_QUIET"] = "1"
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.start(theirs)
        theirs.close()
        ours.settimeout(20)
        for number in range(1, 6):
            message = ours.recv(65536)
            self.assertEqual(without_time(message), panel(), "write %d" % number)
        ours.close()


class SlowReaderTest(ScreenTestCase):

    def test_a_non_blocking_output_that_fills_is_waited_out_and_the_panels_stay_whole(self):
        # A pipe takes a panel whole or not at all; a terminal also takes part of one.
        for kind in ("pipe", "terminal"):
            with self.subTest(output=kind):
                self.write_status(FULL)
                self.env["SCREEN_QUIET"] = "1"
                if kind == "pipe":
                    reader, writer = os.pipe()
                    # Python before 3.10 lacks the name of Linux's F_SETPIPE_SZ.
                    fcntl.fcntl(writer, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
                else:
                    reader, writer = os.openpty()
                    attrs = termios.tcgetattr(writer)
                    attrs[1] &= ~termios.OPOST  # the bytes as written, no CR before each LF
                    termios.tcsetattr(writer, termios.TCSANOW, attrs)
                os.set_blocking(writer, False)  # the screen's standard output shares this setting
                self.start(writer)
                os.close(writer)
                time.sleep(0.5)  # the output fills and every further write would block
                self.assertIsNone(self.process.poll(), "the screen gave up on a full output")
                one = len(panel())
                data = b""
                while len(data) < 300 * one:
                    data += os.read(reader, 65536)
                os.close(reader)
                self.stop_screen()
                for start in range(0, 300 * one, one):
                    self.assertEqual(without_time(data[start:start + one]), panel(),
                                     "at byte %d" % start)


class LostOutputTest(ScreenTestCase):

    def setUp(self):
        super().setUp()
        self.write_status(FULL)
        self.env["SCREEN_QUIET"] = "1"  # the stand-in clear writes nothing of its own

    def assert_ends_saying(self, error):
        _, said = self.process.communicate(timeout=20)
        self.assertEqual(self.process.returncode, 1)
        self.assertIn(said.decode(), ["ScreenInterface: standard output: %s\n" % wording
                                      for wording in (os.strerror(error), MUSL_WORDING.get(error))])
        with open(os.path.join(self.steps, "count")) as count:
            self.assertLessEqual(int(count.read()), 2, "the screen ran on after its output failed")
        self.assert_nothing_left_running()

    def test_a_full_device(self):
        with open("/dev/full", "wb") as full:
            self.start(full, subprocess.PIPE)
        self.assert_ends_saying(errno.ENOSPC)

    def test_a_closed_standard_output(self):
        self.start(None, subprocess.PIPE, before_exec=lambda: os.close(1))
        self.assert_ends_saying(errno.EBADF)

    def test_a_pipe_whose_reader_has_gone_with_sigpipe_ignored(self):
        reader, writer = os.pipe()
        os.close(reader)
        self.start(writer, subprocess.PIPE, before_exec=ignoring(signal.SIGPIPE))
        os.close(writer)
        self.assert_ends_saying(errno.EPIPE)

    def test_a_terminal_that_hung_up_with_sighup_ignored(self):
        # As under nohup: once the terminal's other end is closed, every write fails with EIO.
        master, slave = os.openpty()
        os.close(master)
        self.start(slave, subprocess.PIPE, before_exec=ignoring(signal.SIGHUP))
        os.close(slave)
        self.assert_ends_saying(errno.EIO)

if __name__ == "__main__":
    unittest.main()
