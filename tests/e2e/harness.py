"""Runs the built screen as a terminal would and reads back what it draws."""

import datetime
import errno
import fcntl
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest
import zoneinfo

import psutil

from screen_model import STATUS_FILE, TIME_PATTERN, without_time

BINARY = os.environ.get("SCREEN_BINARY", "")
JOB_PROMPT = b"job$ "
# Linux's clock id of CLOCK_REALTIME_COARSE, which the time module does not name.
CLOCK_REALTIME_COARSE = 5


def screen_clock():
    """The time as the screen's time() reads it: glibc's time() reads the kernel's coarse clock,
    which lags time.time() by up to a tick, so a second that has begun here may not have begun
    yet for a screen started a moment later. Elsewhere, time.time() itself."""
    try:
        return min(time.time(), time.clock_gettime(CLOCK_REALTIME_COARSE))
    except OSError:
        return time.time()


# Stands in for clear: marks each pass, then sets up the status file that the next pass reads,
# as the test scripted it with file_for_pass, and may wait at a gate until the test opens it.
STAND_IN_CLEAR = r"""#!/bin/sh
steps="$SCREEN_STEPS"
n=$(( $(cat "$steps/count") + 1 ))
echo "$n" > "$steps/count"
[ -n "$SCREEN_QUIET" ] || printf '<clear %d>\n' "$n"
if [ -f "$steps/$n.txt" ]; then rm -rf Screen_Interface.txt; cp "$steps/$n.txt" Screen_Interface.txt
elif [ -e "$steps/$n.missing" ]; then rm -rf Screen_Interface.txt
elif [ -e "$steps/$n.dir" ]; then rm -rf Screen_Interface.txt; mkdir Screen_Interface.txt
elif [ -e "$steps/$n.fifo" ]; then rm -rf Screen_Interface.txt; mkfifo Screen_Interface.txt
fi
if [ -e "$steps/$n.gate" ]; then exec 2> /dev/null; head -n 1 "$steps/gate" > /dev/null; fi
exit 0
"""

def ignoring(*signals):
    """A before_exec step that has the screen start with the given signals ignored."""
    def ignore():
        for signum in signals:
            signal.signal(signum, signal.SIG_IGN)
    return ignore


def no_core_files():
    """Run in the child before the screen starts: a signal that dumps core leaves no file."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# The signals a new terminal's session starts with at their defaults, whatever the tests were
# started with (a background job of a shell without job control ignores SIGINT and SIGQUIT,
# and the screen keeps a signal it was started ignoring).
TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP)


def as_a_new_terminal_starts():
    """Run in the child before the program starts: the signals as a new terminal's session has
    them, and no core files."""
    for signum in TERMINAL_SIGNALS:
        signal.signal(signum, signal.SIG_DFL)
    no_core_files()


def clear_sequence(term):
    """The bytes the machine's clear writes for the terminal type."""
    return subprocess.run(["clear"], env={"TERM": term, "PATH": "/usr/bin:/bin"},
                          capture_output=True, check=True).stdout


def require_tool(name, package):
    """Fails, naming the package, when a tool the test needs is missing."""
    if shutil.which(name) is None:
        raise AssertionError("%s is missing: install the Debian package %s" % (name, package))


def processes_in(folder):
    """The processes whose working directory is the folder or below it."""
    found = []
    # Not psutil.process_iter, which in psutil 5.9 (Debian 12) can raise FileNotFoundError
    # for a process that ends while it walks the list.
    for pid in psutil.pids():
        try:
            cwd = psutil.Process(pid).cwd()
        except (psutil.Error, OSError):
            continue  # gone, or not ours to look at
        if cwd == folder or cwd.startswith(folder + "/"):
            found.append(pid)
    return found


# psutil's names for the states of /proc/PID/stat, back to the kernel's letters.
STATE_LETTERS = {psutil.STATUS_RUNNING: "R", psutil.STATUS_SLEEPING: "S",
                 psutil.STATUS_DISK_SLEEP: "D", psutil.STATUS_STOPPED: "T",
                 psutil.STATUS_TRACING_STOP: "t", psutil.STATUS_ZOMBIE: "Z",
                 psutil.STATUS_DEAD: "X", psutil.STATUS_IDLE: "I", psutil.STATUS_PARKED: "P"}


def process_state(pid):
    """The state letter of a process (R, S, D, T, Z ...), or None when it is gone."""
    try:
        return STATE_LETTERS.get(psutil.Process(pid).status(), "?")
    except (psutil.NoSuchProcess, FileNotFoundError):  # FileNotFoundError: see processes_in
        return None


def wait_for_state(pid, states, timeout=5.0):
    """Waits until the process is in one of the states (letters as process_state gives them);
    gives the state it reached, or the last one seen once timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while (state := process_state(pid)) not in states and time.monotonic() < deadline:
        time.sleep(0.001)
    return state


def children_of(parent, recursive=False):
    """The process ids of the children of parent, and of theirs when recursive."""
    try:
        return [child.pid for child in psutil.Process(parent).children(recursive=recursive)]
    except (psutil.NoSuchProcess, FileNotFoundError):  # FileNotFoundError: see processes_in
        return []


def child_running(parent, program):
    """The process id of a child of parent that runs program, or None."""
    for pid in children_of(parent):
        try:
            # The file itself, since a process in another mount namespace may show its path
            # differently.
            if os.path.samefile("/proc/%d/exe" % pid, program):
                return pid
        except OSError:
            continue
    return None


def describe_processes(pids):
    """pid:state:name of each process, for a failure message."""
    described = []
    for pid in pids:
        try:
            described.append("%d:%s:%s" % (pid, process_state(pid), psutil.Process(pid).name()))
        except (psutil.NoSuchProcess, FileNotFoundError):  # FileNotFoundError: see processes_in
            pass
    return ", ".join(described)


def signal_set(pid, field):
    """The signals in one of the masks of /proc/PID/status: SigCgt (caught), SigIgn (ignored),
    SigPnd and ShdPnd (pending for the thread and for the process)."""
    with open("/proc/%d/status" % pid) as status:
        mask = int(re.search(r"^%s:\s*([0-9a-f]+)$" % field, status.read(), re.M)[1], 16)
    return {signal.Signals(n) for n in range(1, 65)
            if mask >> (n - 1) & 1 and n in signal.Signals._value2member_map_}


def signals_caught(pid):
    """The signals the process has a handler for."""
    return signal_set(pid, "SigCgt")


def wait_until_delivered(pid, signum, timeout=5.0):
    """Waits until a signal sent to the process is pending no more: its handler has run, or its
    default action has been taken (or the process is gone)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if signum not in signal_set(pid, "SigPnd") | signal_set(pid, "ShdPnd"):
                return
        except FileNotFoundError:
            return
        time.sleep(0.001)
    raise AssertionError("signal %s was never delivered to %d" % (signum.name, pid))


# The number of write(2) by the ELF machine and class (1 for 32-bit, 2 for 64-bit) of a program:
# x86-64, its x32 ABI, i386, 32-bit ARM, and AArch64 and RISC-V (the generic table).
WRITE_SYSCALLS = {(62, 2): 1, (62, 1): 0x40000001, (3, 1): 4, (40, 1): 4, (183, 2): 64,
                  (243, 2): 64, (243, 1): 64}


def write_syscall_number(pid):
    """The number of write(2) for the program the process runs, as /proc/PID/syscall shows it,
    from the machine and class in its ELF header: a 32-bit screen uses another number than the
    64-bit Python that tests it."""
    with open("/proc/%d/exe" % pid, "rb") as program:
        header = program.read(20)
    if header[:4] != b"\x7fELF":
        raise AssertionError("process %d runs no ELF program" % pid)
    order = "little" if header[5] == 1 else "big"
    machine = (int.from_bytes(header[18:20], order), header[4])
    if machine not in WRITE_SYSCALLS:
        raise AssertionError("write's number is not known for ELF machine %d, class %d" % machine)
    return str(WRITE_SYSCALLS[machine])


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
        self.use_clear(shutil.which("clear", path="/usr/bin:/bin"))

    def clear_sequence(self):
        """The bytes the machine's clear writes for the screen's terminal type."""
        return clear_sequence(self.env["TERM"])

    def use_clear(self, program):
        """Replaces the stand-in with another program, such as /bin/true."""
        os.remove(os.path.join(self.bin, "clear"))
        os.symlink(program, os.path.join(self.bin, "clear"))

    def bind_over(self, source, target):
        """Runs the screen in a mount namespace of its own where source is mounted over target,
        so that the machine itself is never touched; skips the test without root."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount %s over %s in a namespace of the test's own"
                          % (source, target))
        # By full path, since they may live in an sbin folder that PATH lacks.
        tools = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin", "/usr/bin",
                                 "/bin"])
        for name, package in (("unshare", "util-linux"), ("mount", "mount")):
            if shutil.which(name, path=tools) is None:
                raise AssertionError("%s is missing: install the Debian package %s"
                                     % (name, package))
        self.unshare = shutil.which("unshare", path=tools)
        self.mount = shutil.which("mount", path=tools)
        self.mounts += [source, target]

    def preload(self, library):
        """Loads the library into the screen alone, with LD_PRELOAD."""
        self.preloaded = library

    def command(self, program=None):
        """The command line that starts the screen (or another program) with the test's mounts
        and preloaded library."""
        screen = program or [self.binary]
        if self.preloaded and program is None:
            screen = ["env", "LD_PRELOAD=" + self.preloaded, *screen]
        if not self.mounts:
            return screen
        # Only the shell's own syntax and special built-ins, which every /bin/sh runs whatever
        # PATH holds (yash in its POSIX mode runs a regular built-in such as [ only when a
        # command of that name is on PATH).
        mount_all = ('mount=$1; shift; '
                     'until case $1 in --) true ;; *) false ;; esac; do '
                     '"$mount" --bind "$1" "$2" || exit 125; shift 2; '
                     'done; shift; exec "$@"')
        return [self.unshare, "--mount", "/bin/sh", "-c", mount_all, "launch", self.mount,
                *self.mounts, "--", *screen]

    def stop_screen(self):
        """Kills a screen that is still running, with what it started, and whatever else still
        runs in the work folder: a job of the job shell's has a process group of its own."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        for pid in processes_in(self.work):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def write_status(self, data):
        with open(os.path.join(self.work, STATUS_FILE), "wb") as status:
            status.write(data)

    def file_for_pass(self, number, kind, data=b""):
        """What the status file is when pass number (2 or later) reads it: txt (data), missing,
        dir, or fifo (one that nobody writes, so that opening it waits). The clear of the pass
        before sets it up."""
        assert number >= 2 and kind in ("txt", "missing", "dir", "fifo"), (number, kind)
        with open(os.path.join(self.steps, "%d.%s" % (number - 1, kind)), "wb") as step:
            step.write(data)

    def hold_clear(self, number):
        """The clear of pass number waits at the gate until the test opens it."""
        if not os.path.exists(os.path.join(self.steps, "gate")):
            self.make_gate()
        with open(os.path.join(self.steps, "%d.gate" % number), "wb"):
            pass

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

    def start(self, stdout, stderr=None, before_exec=None):
        """Starts the screen in the work folder with its output where the test says;
        before_exec, if given, runs in the child just before the screen starts."""
        def child():
            no_core_files()
            if before_exec is not None:
                before_exec()
        self.stop_screen()
        self.started = screen_clock()
        self.process = subprocess.Popen(self.command(), cwd=self.work, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                        preexec_fn=child,
                                        start_new_session=True)
        return self.process

    def start_on_new_terminal(self, argv, env, raw):
        """Starts argv on a new pseudo-terminal that is its controlling terminal, and reads it
        from self.master into self.output. raw turns output processing off, so bytes arrive as
        written, and echo and line editing with it; the interrupt and quit keys still work."""
        self.stop_screen()
        master, slave = os.openpty()
        if raw:
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST
            attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.IEXTEN)
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.master = master
        self.addCleanup(os.close, master)

        def session():
            as_a_new_terminal_starts()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        self.started = screen_clock()
        self.process = subprocess.Popen(argv, cwd=self.work, env=env, stdin=slave, stdout=slave,
                                        stderr=slave, preexec_fn=session, start_new_session=True)
        os.close(slave)
        self.output = b""
        return self.process

    def start_on_pty(self):
        """Starts the screen on a new raw pseudo-terminal (see start_on_new_terminal)."""
        return self.start_on_new_terminal(self.command(), self.env, raw=True)

    def start_in_job_shell(self):
        """Starts an interactive bash with job control on a new pseudo-terminal and runs the
        screen in it as the foreground job; gives the screen's process id. bash itself runs
        outside the test's mounts, which the job alone has: a shell mounted over /bin/sh lands
        on the file that /bin/sh names, which is bash itself where /bin/sh is bash."""
        require_tool("bash", "bash")
        env = dict(self.env, PS1=JOB_PROMPT.decode(), HISTFILE="/dev/null")
        self.start_on_new_terminal(["bash", "--norc", "--noprofile", "-i"], env, raw=False)
        self.read_until(lambda out: out.endswith(JOB_PROMPT))
        return self.run_screen_in_job_shell()

    def run_screen_in_job_shell(self):
        """Types the screen's command line, the test's mounts and preloaded library with it, to
        the job shell; gives the screen's process id once bash has started it."""
        self.type_to_shell(shlex.join(self.command()))
        deadline = time.monotonic() + 20
        while (screen := child_running(self.process.pid, self.binary)) is None:
            self.assertLess(time.monotonic(), deadline, "bash never started the screen")
            self.read_for(0.01)
        return screen

    def type_to_shell(self, line):
        """Types a command line to the job shell, and marks the output where it was typed."""
        self.typed_at = len(self.output)
        os.write(self.master, line.encode() + b"\n")

    def wait_until_stopped(self, screen, timeout=5.0):
        """Waits until the screen is stopped and bash has given its prompt back since the
        last key; fails naming what the job's processes are doing when it does not happen."""
        mark = len(self.output)
        deadline = time.monotonic() + timeout
        while not (process_state(screen) == "T" and JOB_PROMPT in self.output[mark:]):
            if time.monotonic() > deadline:
                self.fail("the job did not stop: %s" % describe_processes(processes_in(self.work)))
            self.read_for(0.01)

    def wait_for_panels(self, count, timeout=20.0):
        """Waits until count more panels have been drawn."""
        start = self.output.count(b"KAVOLE")
        self.read_until(lambda out: out.count(b"KAVOLE") >= start + count, timeout)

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

    def read_once(self, timeout):
        """Reads what the terminal holds, waiting up to timeout seconds for something; gives the
        bytes read (added to self.output), b"" once nobody has the terminal open any more, or
        None when nothing came in time."""
        if not select.select([self.master], [], [], max(timeout, 0))[0]:
            return None
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            chunk = b""  # Linux's word for a terminal whose other side has all gone
        self.output += chunk
        return chunk

    def read_until(self, predicate, timeout=20.0):
        """Reads the terminal until predicate(output so far) holds; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not predicate(self.output):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("timed out; the screen wrote %r" % self.output[-2000:])
            if self.read_once(left) == b"":
                self.fail("the terminal closed; the screen wrote %r" % self.output[-2000:])
        return self.output

    def read_for(self, seconds):
        """Reads whatever the screen writes during the given time."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if self.read_once(left) == b"":
                break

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
                self.read_what_is_left()
                break
            if time.monotonic() > deadline:
                return None
            if self.read_once(0.02) == b"":
                time.sleep(0.01)  # the screen has let go of the terminal
        return self.process.returncode

    def read_what_is_left(self):
        """Reads what the screen wrote before it ended and the terminal still holds."""
        while self.read_once(0.1):
            pass

    def wait_status(self, timeout=20.0):
        status = self.poll_status(timeout)
        if status is None:
            self.fail("the screen did not end")
        return status

    def assert_time_shown(self, drawn, zone):
        """The time line shows the clock in the given zone at some moment of this run."""
        match = TIME_PATTERN.search(drawn)
        self.assertIsNotNone(match, drawn)
        shown = datetime.datetime.strptime(match.group(1).decode(), "%Y-%m-%d %H:%M:%S")
        tz = zoneinfo.ZoneInfo(zone)
        low = datetime.datetime.fromtimestamp(int(self.started), tz).replace(tzinfo=None)
        high = datetime.datetime.fromtimestamp(int(time.time()) + 1, tz).replace(tzinfo=None)
        self.assertTrue(low <= shown <= high, "%s is not between %s and %s" % (shown, low, high))

    def assert_nothing_left_running(self):
        """No shell or clear that the screen started outlives it (once killed ones are gone)."""
        deadline = time.monotonic() + 2
        while processes_in(self.work) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(processes_in(self.work), [], "a shell or clear outlived the screen")


# The shells that /bin/sh may be, each mounted over it in turn by the classes for_each_shell makes.
SHELLS = ("/bin/dash", "/bin/bash", "/bin/busybox", "/bin/mksh", "/bin/posh", "/bin/yash",
          "/bin/zsh")


def is_machine_shell(shell):
    """Whether the shell is the machine's /bin/sh already, so that it runs without a mount."""
    try:
        return os.path.samefile(shell, "/bin/sh")
    except OSError:
        return False


class ShellTestCase(ScreenTestCase):
    """Runs with the shell given as /bin/sh, mounted over it in a mount namespace of the screen's
    own unless it is the machine's /bin/sh already; with the machine's own for shell None."""

    shell = None

    def setUp(self):
        super().setUp()
        if self.shell is not None and not is_machine_shell(self.shell):
            if not os.access(self.shell, os.X_OK):
                self.skipTest("%s is not installed" % self.shell)
            self.bind_over(self.shell, "/bin/sh")


def for_each_shell(test_class, namespace):
    """Puts in namespace (a module's globals()), in place of test_class, a copy of it for each
    shell, named by the shell, as DashSignalsTest for SignalsTest, so that each shell's tests run
    once; and one for the machine's /bin/sh as it is (ShSignalsTest) when it is none of them.
    The CTest test of a copy is named by its shell too (tests/e2e/ctest_groups.py)."""
    shells = list(SHELLS)
    if not any(is_machine_shell(shell) for shell in shells):
        shells.append("/bin/sh")
    del namespace[test_class.__name__]
    for shell in shells:
        name = os.path.basename(shell).capitalize() + test_class.__name__
        namespace[name] = type(name, (test_class,),
                               {"shell": shell, "__module__": namespace["__name__"]})


# The stop keys a person presses, and what bash says once the job has stopped or ended, just
# before its prompt (which bash 5.1 and later precede with the switch to bracketed paste).
STOP_KEYS = {
    "Ctrl-Z": (b"\x1a", rb"\n\[1\]\+ +Stopped +[^\n]*\n"),
    "Ctrl-C": (b"\x03", rb"\n"),
    "Ctrl-\\": (b"\x1c", rb"Quit( \(core dumped\))?\n"),
}


def shown_after_stop(output, erase, drawn, key, prompt):
    """None when the terminal shows, from its last erase on, the panel drawn (made as panel()
    makes it), then bash's words for the key and its prompt, and nothing else; otherwise what it
    shows there, with LF for the terminal's CR LF and the panel's time as a placeholder."""
    shown = without_time(output.rsplit(erase, 1)[-1].replace(b"\r\n", b"\n"))
    expected = re.escape(drawn) + STOP_KEYS[key][1] + rb"(\x1b\[\?2004h)?" + re.escape(prompt)
    return None if re.fullmatch(expected, shown) else shown


def waiting_to_open_fifo(pid):
    """Whether the process waits in open(2) for a FIFO's other end."""
    try:
        with open("/proc/%d/wchan" % pid) as wchan:
            return wchan.read() == "wait_for_partner"
    except OSError:
        return False
