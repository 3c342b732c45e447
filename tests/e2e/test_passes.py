"""Panels across passes: the status file changes, goes missing, turns into a folder, comes back."""

import os
import shutil
import subprocess
import unittest

from harness import ScreenTestCase, ShellTestCase, for_each_shell, require_tool
from screen_model import panel, passes, status_text, without_time

FULL = status_text()
HANGUL_USER = "박서연하"
HANGUL_NEXT = "김민수"

# What the status file is when each pass reads it (None: as the test wrote it first), and the
# panel that pass must then draw from the record as it stands.
AL = dict(paperAmount=45, inkAmount=900, userName="al")
HANGUL = dict(paperAmount=7, inkAmount=-1, userName=HANGUL_USER, userDone=0, userTotal=2,
              nextName=HANGUL_NEXT, nextPapers=12)
X_AND_Y = dict(inkAmount=2, userName="x", userDone=3, userTotal=4, nextName="y", nextPapers=5)
SEQUENCE = [
    (None, panel()),
    (("txt", b"50 60 bob"), panel(paperAmount=50, inkAmount=60, userName="bob")),
    (("txt", b"45\n900\nal"), panel(**AL)),
    (("missing", b""), panel(error="No such file or directory", **AL)),
    (("dir", b""), panel(error="Is a directory", **AL)),
    (("txt", status_text(printing=0, stopPrinter=1, stopping=1, **HANGUL)),
     panel("StopPrinter", **HANGUL)),
    (("txt", b"1 2 x 3 4 1 0 0 1 y 5"), panel(None, paperAmount=1, **X_AND_Y)),
    (("txt", b"1234abc 99"), panel(None, paperAmount=1234, **X_AND_Y)),
    (("txt", b"\r\n\r\n"), panel(None, paperAmount=1234, **X_AND_Y)),
]


class PassesTest(ScreenTestCase):

    def script(self):
        self.write_status(FULL)
        for number, (read, _) in enumerate(SEQUENCE[1:], start=2):
            self.file_for_pass(number, *read)

    def run_sequence(self, zone):
        self.env["TZ"] = zone
        self.script()
        self.start_on_pty()
        self.read_until_mark(len(SEQUENCE) + 1)
        drawn = passes(self.output)
        self.assertTrue(self.output.startswith(b"<clear 1>\n"),
                        "nothing comes before the first pass")
        for number, (_, expected) in enumerate(SEQUENCE, start=1):
            self.assert_time_shown(drawn[number], zone)
            self.assertEqual(without_time(drawn[number]), expected,
                             "pass %d in %s" % (number, zone))

    def test_panels_follow_the_file_pass_after_pass_in_utc(self):
        self.run_sequence("UTC")

    def test_the_time_line_follows_tz_seoul(self):
        self.run_sequence("Asia/Seoul")

    def test_the_time_line_follows_tz_new_york(self):
        self.run_sequence("America/New_York")

    def test_output_to_a_plain_file_keeps_each_panel_after_its_clear(self):
        self.script()
        out_path = os.path.join(self.folder, "out")
        with open(out_path, "wb") as out:
            self.start(out)
            mark = b"<clear %d>\n" % (len(SEQUENCE) + 1)
            self.wait_for_file(out_path, lambda data: mark in data)
            self.process.kill()
            self.process.wait()
        with open(out_path, "rb") as written:
            drawn = passes(written.read())
        for number, (_, expected) in enumerate(SEQUENCE, start=1):
            self.assert_time_shown(drawn[number], "UTC")
            self.assertEqual(without_time(drawn[number]), expected, "pass %d" % number)


class ClearMissingTest(ShellTestCase):
    """A missing clear, with each shell that /bin/sh may be, since each words its complaint
    about a missing command in its own way."""

    def test_every_pass_adds_a_whole_panel_below_the_last(self):
        os.remove(os.path.join(self.bin, "clear"))  # nothing of that name on PATH
        self.env["PATH"] = self.bin
        self.write_status(FULL)
        out_path = os.path.join(self.folder, "out")
        err_path = os.path.join(self.folder, "err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            self.start(out, err)
            self.wait_for_file(out_path, lambda data: len(data) >= 21 * len(SEQUENCE[0][1]))
            self.process.kill()
            self.process.wait()
        with open(out_path, "rb") as written:
            output = written.read()
        with open(err_path, "rb") as written:
            complaints = written.read().splitlines()
        expected = SEQUENCE[0][1]
        count = len(output) // len(expected)
        self.assertGreaterEqual(count, 20)
        for index in range(count):
            drawn = output[index * len(expected):(index + 1) * len(expected)]
            self.assert_time_shown(drawn, "UTC")
            self.assertEqual(without_time(drawn), expected, "panel %d" % (index + 1))
        # The shell's complaint, in its own words, goes to standard error: a line a pass at least,
        # each naming the command it did not find.
        self.assertGreaterEqual(len(complaints), count)
        for complaint in complaints:
            self.assertIn(b"clear", complaint)









class ZoneFileTest(ScreenTestCase):
    """Without TZ the time follows /etc/localtime, here files of the test's own mounted over it
    in a mount namespace of the screen's own, so the machine's zone is never touched."""

    def zone_copy(self, name, zone):
        """A copy of a zone file with the one stamp that all of tzdata's files share."""
        path = os.path.join(self.folder, name)
        shutil.copyfile(os.path.join("/usr/share/zoneinfo", zone), path)
        os.utime(path, (946684800, 946684800))
        return path

    def test_the_time_follows_a_zone_file_switched_for_another_or_rewritten_in_place(self):
        require_tool("nsenter", "util-linux")
        # Two files of one size and one stamp: switching them changes only which file it is.
        tokyo = self.zone_copy("plus9", "Etc/GMT-9")
        karachi = self.zone_copy("plus5", "Etc/GMT-5")
        self.bind_over(tokyo, "/etc/localtime")
        del self.env["TZ"]
        self.write_status(FULL)
        self.hold_clear(3)
        self.hold_clear(5)
        self.start_on_pty()
        self.read_until_mark(3)
        # Its root as well as its mounts, since a test run in a chroot has a root of its own.
        subprocess.run(["nsenter", "-t", str(self.process.pid), "-m", "-r",
                        "mount", "--bind", karachi, "/etc/localtime"], check=True)
        self.open_gate()
        self.read_until_mark(5)
        with open(tokyo, "rb") as source, open(karachi, "r+b") as target:
            target.write(source.read())
        # The same size and, as cp -p leaves it, the same stamp: only the change time tells.
        os.utime(karachi, (946684800, 946684800))
        self.open_gate()
        self.read_until_mark(7)
        drawn = passes(self.output)
        for number, zone in ((1, "Etc/GMT-9"), (3, "Etc/GMT-9"), (4, "Etc/GMT-5"),
                             (5, "Etc/GMT-5"), (6, "Etc/GMT-9")):
            self.assert_time_shown(drawn[number], zone)
            self.assertEqual(without_time(drawn[number]), SEQUENCE[0][1], "pass %d" % number)

for_each_shell(ClearMissingTest, globals())

if __name__ == "__main__":
    unittest.main()
