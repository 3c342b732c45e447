"""The panels the docs show are the panels the screen draws."""

import os
import re
import subprocess
import unittest

from harness import ScreenTestCase
from screen_model import passes, without_time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEMO_WRITER = os.path.join(ROOT, "examples", "demo-writer.sh")
GLYPHS = {"u250C": "┌", "u2510": "┐", "u2502": "│", "u2514": "└", "u2518": "┘"}


def man_page_blocks():
    """The text of each .nf/.fi block of the man page, with groff's escapes undone."""
    with open(os.path.join(ROOT, "docs", "ScreenInterface.1"), encoding="utf-8") as page:
        source = page.read()
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi\n", source, re.S | re.M)

    def undo(text):
        return re.sub(r"\\\[(u[0-9A-F]{4})\]", lambda m: GLYPHS[m[1]], text).replace("\\-", "-")
    return [undo(block) for block in blocks]


def readme_sample():
    """The panel the README shows as text."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        return re.search(r"^```\n(┌.*?┘\n)```$", readme.read(), re.S | re.M)[1]


class DocsTest(ScreenTestCase):

    def drawn_for(self, status):
        """The first panel the screen draws for the status file, time masked, as UTF-8."""
        self.reset_steps()
        self.write_status(status)
        self.start_on_pty()
        self.read_until_mark(2)
        self.stop_screen()
        return without_time(passes(self.output)[1]).decode("euc_kr")

    def test_the_man_pages_example_file_gives_the_man_pages_panel(self):
        status, shown = man_page_blocks()[:2]
        self.assertEqual(self.drawn_for(status.encode()),
                         without_time(shown.encode("euc_kr")).decode("euc_kr"))

    def test_the_readme_sample_is_a_panel_of_the_demo(self):
        sample = without_time(readme_sample().encode("euc_kr")).decode("euc_kr")
        for step in range(72):
            status = subprocess.run(["sh", DEMO_WRITER, "--print", str(step)], check=True,
                                    capture_output=True).stdout
            if self.drawn_for(status) == sample:
                return
        self.fail("no step of the demo draws the README's sample:\n" + sample)


if __name__ == "__main__":
    unittest.main()
