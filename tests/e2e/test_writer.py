"""A careless writer: the screen never dies and never draws a broken panel, whatever it meets.
(The long run that counts descriptors and memory is soak.py, a stage of the test command.)"""

import json
import os
import re
import subprocess
import sys
import unittest

from harness import ScreenTestCase
import screen_model
from screen_model import NAMES, SHOWN_FIELDS, STATE_LINES, status_text

SIDE = screen_model.SIDE.encode("euc_kr")
BOX_LINES = {
    "top": re.compile(b"^" + (screen_model.TOP_LEFT + screen_model.RULE +
                              screen_model.TOP_RIGHT).encode("euc_kr") + b"$"),
    "bottom": re.compile(b"^" + screen_model.BOTTOM.rstrip("\n").encode("euc_kr") + b"$"),
}
PAPER = re.compile(b"^" + SIDE + rb"-----Amount 0f PAPER -- *(-?\d+)---------" + SIDE + b"$")
INK = re.compile(b"^" + SIDE + rb"-----Amount 0f INK -- *(-?\d+)------- --" + SIDE + b"$")
USER = re.compile(b"^" + SIDE + rb"-----User - *(\S*) +(-?\d+) / *(-?\d+)---------" + SIDE + b"$")
NEXT = re.compile(b"^" + SIDE + rb"-----Next - (\S*)/ *(-?\d+) papers------" + SIDE + b"$")
STATES = {text.rstrip("\n").encode("euc_kr") for text in STATE_LINES.values() if text}
MISSING = b"Screen_Interface.txt: No such file or directory"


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
    return dict(zip(SHOWN_FIELDS, (paper[1], ink[1], user[1], user[2], user[3], following[1],
                                   following[2])))


def kept_name(name):
    """A name as the reader keeps it: its first 23 bytes, cut before a two-byte EUC-KR character
    (one that begins with a byte from 0x81 to 0xFE) that would not fit whole."""
    kept = 0
    while kept < len(name):
        width = 2 if 0x81 <= name[kept] <= 0xFE else 1
        if kept + width > 23:
            break
        kept += width
    return name[:kept]


def shown_forms(field, value):
    """What the panel can show of a value the writer wrote: a name as the reader keeps it; a
    number whole, or any part of it that a read which met the file cut short took."""
    written = str(value).encode("euc_kr")
    if field in NAMES:
        return {kept_name(written)}
    return {str(int(written[:end])).encode() for end in range(1, len(written) + 1)
            if written[:end].lstrip(b"-")}


class CarelessWriterTest(ScreenTestCase):

    def test_every_panel_is_whole_and_shows_only_values_the_writer_wrote(self):
        self.use_real_clear()
        first = dict(paperAmount=1, inkAmount=2, userName="first", userDone=3, userTotal=4,
                     printing=0, nextName="second", nextPapers=5)
        self.write_status(status_text(**first))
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

        # Zeros too: a first read may meet the file just truncated.
        can_show = {field: shown_forms(field, 0) if field not in NAMES else set()
                    for field in SHOWN_FIELDS}
        with open(log_path, encoding="utf-8") as log:
            versions = [json.loads(line) for line in log]
        for version in [first] + versions:
            for field in SHOWN_FIELDS:
                can_show[field] |= shown_forms(field, version[field])
        panels = self.output.split(self.clear_sequence())[1:-1]  # the last may be cut short
        self.assertGreater(len(panels), 100)
        named = set()  # the names that a panel has shown read
        for drawn in panels:
            for field, value in shown_values(self, drawn).items():
                if field in NAMES and value == b"":
                    # The record's empty name, until a read has reached it; never after.
                    self.assertNotIn(field, named, "%s: emptied once read" % field)
                    continue
                named |= {field} & set(NAMES)
                self.assertIn(value, can_show[field], "%s: the writer never wrote it" % field)


if __name__ == "__main__":
    unittest.main()
