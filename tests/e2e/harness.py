"""Runs the built screen as a terminal would and reads back what it draws."""

import datetime
import fcntl
import os
import re
import resource
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
import zoneinfo

BINARY = os.environ.get("SCREEN_BINARY", "")
STATUS_FILE = "Screen_Interface.txt"
BOTTOM = "└" + "-" * 36 + "┘\n"
TIME_PATTERN = re.compile(rb"Now Time - (.{19})---")
TIME_PLACEHOLDER = "yyyy-mm-dd hh:mm:ss"

# Stands in for clear: marks each pass, then sets up the status file that the next pass reads,
# from the numbered steps of a scripted sequence, and may wait at a gate until the test opens it.
STAND_IN_CLEAR = r"""#!/bin/sh
steps="$SCREEN_STEPS"
n=$(( $(cat "$steps/count") + 1 ))
echo "$n" > "$steps/count"
[ -n "$SCREEN_QUIET" ] || printf '<clear %d>\n' "$n"
if [ -f "$steps/$n.txt" ]; then rm -rf Screen_Interface.txt; cp "$steps/$n.txt" Screen_Interface.txt
elif [ -e "$steps/$n.missing" ]; then rm -rf Screen_Interface.txt
elif [ -e "$steps/$n.dir" ]; then rm -rf Screen_Interface.txt; mkdir Screen_Interface.txt
fi
if [ -e "$steps/$n.gate" ]; then { read line < "$steps/gate"; } 2>/dev/null; fi
exit 0
"""

STATE_LINES = {
    "Printing": "│---------------Printing-------------│\n",
    "Waiting": "│---------------Waiting--------------│\n",
    "Recharging": "│--------------Recharging------------│\n",
    "StopPrinter": "│--------------StopPrinter-----------│\n",
    "Stopping": "│--------------Stopping--------------│\n",
    None: "",
}


def panel(paper, ink, user, done, total, state, next_name, papers, error=None,
          when=TIME_PLACEHOLDER):
    """The bytes of one panel, from the panel's printf formats applied to EUC-KR bytes, so that
    widths count bytes as the screen counts them."""
    def line(template, *values):
        return template.encode("euc_kr") % tuple(
            v.encode("euc_kr") if isinstance(v, str) else v for v in values)
    drawn = (line("┌" + "-" * 36 + "┐\n") +
             line("│---------KAVOLE_PRINTSCREEN---------│\n") +
             line("│" + "-" * 36 + "│\n") +
             line("│---Now Time - %s---│\n", when) +
             line("│-----Amount 0f PAPER -- %3d---------│\n", paper) +
             line("│-----Amount 0f INK -- %4d------- --│\n", ink) +
             line("│-----User - %8s %2d /%2d---------│\n", user, done, total) +
             line(STATE_LINES[state]) +
             line("│-----Next - %s/%2d papers------│\n", next_name, papers) +
             line(BOTTOM))
    if error:
        drawn += line("%s: %s\n", STATUS_FILE, error)
    return drawn


def status_text(paper, ink, user, done, total, printing, stop_printer, recharging, stopping,
                next_name, papers):
    """A complete status file, one value a line."""
    values = (paper, ink, user, done, total, printing, stop_printer, recharging, stopping,
              next_name, papers)
    return "".join("%s\n" % v for v in values).encode("euc_kr")


def no_core_files():
    """Run in the child before the screen starts: a signal that dumps core leaves no file."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def require_tool(name, package):
    """Fails, naming the package, when a tool the test needs is missing."""
    if shutil.which(name) is None:
        raise AssertionError("%s is missing: install the Debian package %s" % (name, package))


class ScreenTestCase(unittest.TestCase):
    """A scratch folder with a stand-in clear, and ways to run the screen in it."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.fail("SCREEN_BINARY must name the built ScreenInterface")
        self.folder = tempfile.mkdtemp(prefix="screen-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.work = os.path.join(self.folder, "work")
        self.bin = os.path.join(self.folder, "bin")
        self.steps = os.path.join(self.folder, "steps")
        for path in (self.work, self.bin, self.steps):
            os.mkdir(path)
        with open(os.path.join(self.steps, "count"), "w") as count:
            count.write("0\n")
        clear = os.path.join(self.bin, "clear")
        with open(clear, "w") as script:
            script.write(STAND_IN_CLEAR)
        os.chmod(clear, 0o755)
        self.env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "SCREEN_STEPS": self.steps,
            "TZ": "UTC",
            "LC_ALL": "C",
            "TERM": "xterm",
        }
        self.process = None
        self.binary = BINARY

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith("core")], [],
                         "a core file was left behind")

    def write_status(self, data):
        with open(os.path.join(self.work, STATUS_FILE), "wb") as status:
            status.write(data)

    def step(self, number, kind, data=b""):
        """What the stand-in clear does at pass number: txt (write data), missing, dir or gate."""
        with open(os.path.join(self.steps, "%d.%s" % (number, kind)), "wb") as step:
            step.write(data)

    def make_gate(self):
        os.mkfifo(os.path.join(self.steps, "gate"))

    def open_gate(self):
        with open(os.path.join(self.steps, "gate"), "w") as gate:
            gate.write("go\n")

    def start(self, stdout, stderr=None):
        """Starts the screen in the work folder with its output where the test says."""
        self.process = subprocess.Popen([self.binary], cwd=self.work, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                        preexec_fn=no_core_files, start_new_session=True)
        return self.process

    def start_on_pty(self):
        """Starts the screen on a new pseudo-terminal that is its controlling terminal. Output
        processing is off, so bytes arrive as written; the interrupt and quit keys still work."""
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.IEXTEN)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.master = master
        self.addCleanup(os.close, master)

        def session():
            no_core_files()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        self.process = subprocess.Popen([self.binary], cwd=self.work, env=self.env, stdin=slave,
                                        stdout=slave, stderr=slave, preexec_fn=session,
                                        start_new_session=True)
        os.close(slave)
        self.output = b""
        return self.process

    def wait_for_file(self, path, predicate, timeout=20.0):
        """Waits until predicate(the file's bytes) holds; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            with open(path, "rb") as written:
                data = written.read()
            if predicate(data):
                return data
            if time.monotonic() > deadline:
                self.fail("timed out; %s holds %r" % (path, data[-2000:]))
            time.sleep(0.02)

    def read_until(self, predicate, timeout=20.0):
        """Reads the terminal until predicate(output so far) holds; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not predicate(self.output):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("timed out; the screen wrote %r" % self.output[-2000:])
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.fail("the terminal closed; the screen wrote %r" % self.output[-2000:])
                self.output += chunk
        return self.output

    def read_for(self, seconds):
        """Reads whatever the screen writes during the given time."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                chunk = os.read(self.master, 65536)
                if not chunk:
                    break
                self.output += chunk

    def read_until_mark(self, number, timeout=20.0):
        mark = b"<clear %d>\n" % number
        self.read_until(lambda out: mark in out, timeout)
        return mark

    def wait_status(self, timeout=20.0):
        """Waits for the screen to end, reading its terminal meanwhile; gives the raw wait status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.process.pid, os.WNOHANG)
            if pid:
                self.process.returncode = status  # reaped here: Popen must not wait again
                return status
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    time.sleep(0.01)  # the screen has let go of the terminal
        self.fail("the screen did not end")


def passes(output):
    """Splits what the stand-in clear and the screen wrote into {pass number: panel bytes}."""
    found = {}
    pieces = re.split(rb"<clear (\d+)>\n", output)
    for number, drawn in zip(pieces[1::2], pieces[2::2]):
        found[int(number)] = drawn
    return found


def check_time(test, drawn, zone, started, ended):
    """Checks the time line against the clock of the run in the given zone and gives the panel
    with the time replaced by a placeholder."""
    match = TIME_PATTERN.search(drawn)
    test.assertIsNotNone(match, drawn)
    shown = datetime.datetime.strptime(match.group(1).decode(), "%Y-%m-%d %H:%M:%S")
    tz = zoneinfo.ZoneInfo(zone)
    low = datetime.datetime.fromtimestamp(int(started), tz).replace(tzinfo=None)
    high = datetime.datetime.fromtimestamp(int(ended) + 1, tz).replace(tzinfo=None)
    test.assertTrue(low <= shown <= high, "%s is not between %s and %s" % (shown, low, high))
    return drawn.replace(match.group(1), TIME_PLACEHOLDER.encode())
