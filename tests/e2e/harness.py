"""Runs the built screen as a terminal would and reads back what it draws."""

import datetime
import errno
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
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
if [ -e "$steps/$n.gate" ]; then exec 2> /dev/null; head -n 1 "$steps/gate" > /dev/null; fi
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


def processes_in(folder):
    """The processes whose working directory is the folder or below it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/") or cwd.startswith(folder + " "):
            found.append(int(pid))
    return found


def write_syscall_number():
    """The number of write(2) on this machine, read from a process blocked in it."""
    reader, writer = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", "import os; os.write(1, b'x' * (1 << 22))"],
                             stdout=writer)
    os.close(writer)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open("/proc/%d/syscall" % child.pid) as call:
                fields = call.read().split()
            if len(fields) > 1 and fields[1] == "0x1" and fields[0] != "running":
                return fields[0]
            time.sleep(0.01)
        raise AssertionError("a process writing to a full pipe never blocked in write")
    finally:
        child.kill()
        child.wait()
        os.close(reader)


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
        self.reset_steps()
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
        self.mounts = []
        self.preloaded = None
        self.gate = None

    def tearDown(self):
        self.stop_screen()
        if self.gate is not None:
            os.close(self.gate)
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith("core")], [],
                         "a core file was left behind")

    def use_real_clear(self):
        """Replaces the stand-in with the machine's clear."""
        require_tool("clear", "ncurses-bin")
        os.remove(os.path.join(self.bin, "clear"))
        os.symlink(shutil.which("clear", path="/usr/bin:/bin"), os.path.join(self.bin, "clear"))

    def use_clear(self, program):
        """Replaces the stand-in with another program, such as /bin/true."""
        os.remove(os.path.join(self.bin, "clear"))
        os.symlink(program, os.path.join(self.bin, "clear"))

    def bind_over(self, source, target):
        """Runs the screen in a mount namespace of its own where source is mounted over target,
        so that the machine itself is never touched; skips the test without root."""
        if os.geteuid() != 0:
            self.skipTest("mounting in a namespace of the test's own needs root")
        require_tool("unshare", "util-linux")
        require_tool("mount", "mount")
        self.mounts += [source, target]

    def preload(self, library):
        """Loads the library into the screen alone, with LD_PRELOAD."""
        self.preloaded = library

    def command(self):
        screen = [self.binary]
        if self.preloaded:
            screen = ["env", "LD_PRELOAD=" + self.preloaded, *screen]
        if not self.mounts:
            return screen
        mount_all = ('while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done; '
                     'shift; exec "$@"')
        return ["unshare", "--mount", "sh", "-c", mount_all, "launch", *self.mounts, "--", *screen]

    def stop_screen(self):
        """Kills a screen that is still running, with what it started."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def write_status(self, data):
        with open(os.path.join(self.work, STATUS_FILE), "wb") as status:
            status.write(data)

    def step(self, number, kind, data=b""):
        """What the stand-in clear does at pass number: txt (write data), missing, dir or gate."""
        with open(os.path.join(self.steps, "%d.%s" % (number, kind)), "wb") as step:
            step.write(data)

    def reset_steps(self):
        """Forgets the passes and steps so far, for another run of the screen in the same test."""
        for name in os.listdir(self.steps):
            os.remove(os.path.join(self.steps, name))
        with open(os.path.join(self.steps, "count"), "w") as count:
            count.write("0\n")

    def make_gate(self):
        if self.gate is not None:
            os.close(self.gate)
            self.gate = None
        os.mkfifo(os.path.join(self.steps, "gate"))

    def wait_at_gate(self, timeout=20.0):
        """Returns once the stand-in clear is waiting at the gate, so that a signal sent now
        finds it there."""
        deadline = time.monotonic() + timeout
        while self.gate is None:
            try:
                self.gate = os.open(os.path.join(self.steps, "gate"), os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.005)

    def open_gate(self):
        self.wait_at_gate()
        os.write(self.gate, b"go\n")
        os.close(self.gate)
        self.gate = None

    def start(self, stdout, stderr=None, preexec=None):
        """Starts the screen in the work folder with its output where the test says."""
        self.stop_screen()
        self.process = subprocess.Popen(self.command(), cwd=self.work, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                        preexec_fn=preexec or no_core_files,
                                        start_new_session=True)
        return self.process

    def start_on_pty(self):
        """Starts the screen on a new pseudo-terminal that is its controlling terminal. Output
        processing is off, so bytes arrive as written; the interrupt and quit keys still work."""
        self.stop_screen()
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
        self.process = subprocess.Popen(self.command(), cwd=self.work, env=self.env, stdin=slave,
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

    def poll_status(self, timeout):
        """Waits up to timeout seconds for the screen to end, reading its terminal meanwhile;
        gives the raw wait status, or None while it runs."""
        deadline = time.monotonic() + timeout
        while self.process.returncode is None:
            pid, status = os.waitpid(self.process.pid, os.WNOHANG)
            if pid:
                self.process.returncode = status  # reaped here: Popen must not wait again
                break
            if time.monotonic() > deadline:
                return None
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    time.sleep(0.01)  # the screen has let go of the terminal
        return self.process.returncode

    def wait_status(self, timeout=20.0):
        status = self.poll_status(timeout)
        if status is None:
            self.fail("the screen did not end")
        return status

    def assert_nothing_left_running(self):
        """No shell or clear that the screen started outlives it (once killed ones are gone)."""
        deadline = time.monotonic() + 2
        while processes_in(self.work) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(processes_in(self.work), [], "a shell or clear outlived the screen")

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
