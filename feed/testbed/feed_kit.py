"""What the feed's end-to-end tests share: the built programs, the status file read by field
name and as the panel shows it (its state asked of the built screen), and the test cases that
start the feed against the test bed's scheduler and bus."""

import functools
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from private_bus import PrivateBus  # noqa: E402
from private_cups import QUEUE, PrivateCups, wait_for  # noqa: E402
from screen_model import FIELDS, SHOWN_FIELDS, STATE_LINES, STATUS_FILE, status_text  # noqa: E402

FEED = os.environ.get("SCREEN_FEED", "")
SCREEN = os.environ.get("SCREEN_BINARY", "")
SENDER = os.environ.get("SIGNAL_SENDER", "")
AS_ROOT = os.geteuid() == 0
# The feed has 0.5 s; the panel is drawn on the screen's next pass, and a loaded test machine
# gets the rest.
PANEL_SECONDS = 2.0
# A printer that does not answer in 5 s is not answering; the rest is the feed's next pass.
FAULT_SECONDS = 7.0
STOP_SECONDS = 5.0
# A told change takes milliseconds; the rest is for a loaded test machine.
TOLD_SECONDS = 1.0
# A bound for what must happen at all, on a loaded machine.
LOADED_SECONDS = 5.0
# The feed looks for a bus every 2 s; the rest is its greeting and a loaded test machine.
BUS_BACK_SECONDS = 4.0
# The scheduler needs a moment to make a driverless queue and to start a job's backend.
JOB_SECONDS = 10.0
# The four flags of the record, in its order, which the panel shows only as its state line.
FLAG_FIELDS = tuple(field for field in FIELDS if field not in SHOWN_FIELDS)
# How long the built screen is given to draw one panel when asked for a state.
SCREEN_SECONDS = 10.0


# What runs a command as the user nobody, which only root may.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
# The signals of a forged flood, as cupsd sends them: its broadcast and its notifier's events.
FORGED_SIGNALS = (("com.redhat.PrinterSpooler", "JobQueuedLocal"),
                  ("org.cups.cupsd.Notifier", "JobCompleted"))


def as_nobody(command):
    """The command run as the user nobody, when the tests run as root."""
    return AS_NOBODY + command if AS_ROOT else command


def parse(data):
    """The status file's eleven values by field name; names as bytes, numbers as int."""
    values = data.split(b"\n")
    if len(values) != len(FIELDS) + 1 or values[-1] != b"":
        return None
    return {field: (value if field.endswith("Name") else int(value))
            for field, value in zip(FIELDS, values)}


def read_status(path):
    """The status file at path by field name, or None while there is none."""
    try:
        with open(path, "rb") as f:
            return parse(f.read())
    except FileNotFoundError:
        return None


@functools.lru_cache(maxsize=None)
def panel_state(flags):
    """The state the built screen draws for the four flags (a tuple in FLAG_FIELDS' order): a
    key of STATE_LINES, None for no state line. The screen's own rule decides, once for each
    combination a test meets, so that the tests keep no copy of it."""
    if not SCREEN or not os.access(SCREEN, os.X_OK):
        raise AssertionError("SCREEN_BINARY must name the built ScreenInterface")
    folder = tempfile.mkdtemp(prefix="feed-kit-state-")
    try:
        with open(os.path.join(folder, STATUS_FILE), "wb") as f:
            f.write(status_text(**dict(zip(FLAG_FIELDS, flags))))
        # A stand-in clear that marks each pass, so that the bytes between two marks are one
        # whole panel.
        with open(os.path.join(folder, "clear"), "w") as f:
            f.write("#!/bin/sh\nprintf '<clear>\\n'\n")
        os.chmod(os.path.join(folder, "clear"), 0o755)
        screen = subprocess.Popen([SCREEN], cwd=folder, stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL,
                                  env={"PATH": folder + ":/usr/bin:/bin", "TZ": "UTC"})
        output, deadline = b"", time.monotonic() + SCREEN_SECONDS
        try:
            while output.count(b"<clear>\n") < 2 and time.monotonic() < deadline:
                chunk = screen.stdout.read1(65536)
                if not chunk:
                    break
                output += chunk
        finally:
            screen.kill()
            screen.wait()
            screen.stdout.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    pieces = output.split(b"<clear>\n")
    if len(pieces) < 3:
        raise AssertionError(f"the screen drew no whole panel: {output!r}")
    drawn = [state for state, line in STATE_LINES.items()
             if state and line.encode("euc_kr") in pieces[1]]
    return drawn[0] if drawn else None


def shown(record):
    """The record as the panel shows it: its values, with its four flags given as the state
    the built screen draws for them; None for no record."""
    if record is None:
        return None
    values = {k: v for k, v in record.items() if k not in FLAG_FIELDS}
    values["state"] = panel_state(tuple(record[k] for k in FLAG_FIELDS))
    return values


def holds(record, wanted):
    """Whether the record has the values wanted, which may name the state the panel shows for
    its flags (state=...) or the flags themselves, as a record read before does."""
    if record is None:
        return False
    view = dict(record, state=panel_state(tuple(record[k] for k in FLAG_FIELDS)))
    return all(view[k] == v for k, v in wanted.items())


@unittest.skipUnless(shutil.which("cupsd", path="/usr/sbin:/usr/bin:/sbin:/bin"),
                     "skipped: cupsd is missing (Debian package cups-daemon)")
class FeedTestCase(unittest.TestCase):
    """A private scheduler with one queue on a private system bus, as on a machine with one,
    and the feed writing into a scratch folder. The scheduler's dbus notifier reaches the bus
    too, as root and as a user."""

    one_subscription = False
    with_bus = True
    # A bus that is not running yet: the feed and the scheduler know its address.
    bus_running = True
    log_requests = False
    # False for a scheduler whose dbus notifier cannot reach the bus, as from a container.
    notifier_reaches_bus = True
    max_subscriptions = None
    # Whether the feed runs as an ordinary user, nobody, rather than as the tests' user.
    as_user = False

    def setUp(self):
        if not FEED or not os.access(FEED, os.X_OK):
            self.fail("SCREEN_FEED must name the built ScreenFeed")
        self.bus = PrivateBus() if self.with_bus else None
        if self.bus:
            self.addCleanup(self.bus.remove)
            if self.bus_running:
                self.bus.start()
        self.cups = PrivateCups(one_subscription=self.one_subscription, bus=self.bus,
                                notifier=self.bus is not None and self.notifier_reaches_bus,
                                log_requests=self.log_requests,
                                max_subscriptions=self.max_subscriptions).start()
        self.addCleanup(self.cups.remove)
        self.queue = self.cups.add_queue()
        self.work = tempfile.mkdtemp(prefix="feed-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        if self.as_user and AS_ROOT:
            # The user's own folder, as a room's folder must be: one that others may write in
            # is refused.
            shutil.chown(self.work, "nobody", "nogroup")
        self.status_path = os.path.join(self.work, STATUS_FILE)
        self.feed = None

    def start_feed(self, *arguments, printer=None, umask=None):
        # Appending, since the feed shares the file's offset with the reads here.
        open(os.path.join(self.cups.root, "feed.err"), "w").close()
        stderr = open(os.path.join(self.cups.root, "feed.err"), "a+")
        self.addCleanup(stderr.close)
        self.feed_err = stderr
        self.feed = subprocess.Popen(
            self.feed_command(*arguments, printer or self.queue), cwd=self.work, env=self.cups.env,
            stdin=subprocess.DEVNULL, stderr=stderr,
            # No terminal, so a scheduler that asks for a password never has it asked for there.
            start_new_session=True,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.addCleanup(self.stop_feed)
        return self.feed

    def feed_command(self, *arguments):
        """The feed's command line, as the user the test runs it as."""
        command = [FEED, *arguments]
        return as_nobody(command) if self.as_user else command

    def stop_feed(self):
        if self.feed and self.feed.poll() is None:
            self.feed.terminate()
            self.feed.wait(timeout=STOP_SECONDS)

    def feed_lines(self):
        """The feed's lines, less those at start saying that the test backend behind the
        queues is not asked, which test_feed_device and ManyQueues check."""
        self.feed_err.seek(0)
        return [line for line in self.feed_err.read().splitlines()
                if not line.startswith(("ScreenFeed: the printer behind ",
                                        "ScreenFeed: the printers behind ")) or
                "not asked" not in line]

    def status(self):
        return read_status(self.status_path)

    def wait_status(self, seconds=PANEL_SECONDS, **wanted):
        """Waits until the file holds the wanted values, state="..." the panel's state among
        them; gives the record and the seconds it took."""
        start = time.monotonic()
        try:
            record = wait_for(lambda: (s := self.status()) and holds(s, wanted) and s, seconds,
                              f"the file shows {wanted}")
        except AssertionError:
            self.fail(f"{shown(self.status())} after {seconds} s, not {wanted}; lpstat: "
                      f"{self.cups.run('lpstat', '-o', '-p', check=False).stdout}")
        return record, time.monotonic() - start


def wait_printing(cups, queue, job, seconds=JOB_SECONDS):
    """Waits until the scheduler prints the job, as lpstat says: a job stopped with its queue,
    or one that waited behind another, starts once the backend before it has gone, which a
    loaded machine can make long. A bound on the feed counts from then."""
    wait_for(lambda: f"now printing {queue}-{job}." in cups.run("lpstat", "-p", queue,
                                                                check=False).stdout,
             seconds, f"the scheduler printing {queue}-{job}")


def notifier_on_bus(bus):
    """Whether cupsd's dbus notifier (/usr/lib/cups/notifier/dbus, a process named dbus) holds a
    connection to the bus, as busctl lists the bus's connections with their processes."""
    listed = subprocess.run(["busctl", f"--address={bus.address}", "list", "--no-legend",
                             "--no-pager"], capture_output=True, text=True, check=False).stdout
    return any(line.split()[2:3] == ["dbus"] for line in listed.splitlines())


def cpu_seconds(pid, children=False):
    """The process's user and system time, all its threads', from /proc, with its waited-for
    children's if asked."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 to 17 of proc(5), counted here from field 3, the state.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + (cutime + cstime if children else 0)) / os.sysconf("SC_CLK_TCK")


def wakeups(pid, preempted=True):
    """How often the process has gone to sleep and woken, from /proc, and, unless told not to,
    been set aside for another process while it ran, which a loaded machine does often."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["voluntary_ctxt_switches"]) + (
        int(fields["nonvoluntary_ctxt_switches"]) if preempted else 0)


def flood_as_nobody(env, seconds, senders=4, per_second=1000, queues=(QUEUE,), sender=SENDER):
    """Starts senders of forged cupsd signals run as nobody, each per_second of them for the
    seconds, broadcasts and notifier events in turn, the nth naming queues[n % len(queues)];
    gives the processes."""
    floods = []
    for number in range(senders):
        interface, member = FORGED_SIGNALS[number % len(FORGED_SIGNALS)]
        floods.append(subprocess.Popen(
            AS_NOBODY + [sender, interface, member, str(int(seconds * per_second)),
                         str(per_second), "0", queues[number % len(queues)]], env=env))
    return floods


class BusFeedTestCase(FeedTestCase):
    """The feed and a scheduler on a private system bus, every request in the access log."""

    log_requests = True
    # How long a test watches the idle feed for a wake-up.
    idle_seconds = 3.0

    def send_signals(self, interface, member, count=1, per_second=1000, stay=0, queue=QUEUE):
        """Sends the signals, naming the queue as cupsd would, from a sender of its own, which
        stays on the bus stay seconds after the last: the feed counts a signal once the bus has
        said whose it was, and a sender gone by then sent nothing that counts."""
        if not SENDER or not os.access(SENDER, os.X_OK):
            self.fail("SIGNAL_SENDER must name the built signal_sender")
        subprocess.run([SENDER, interface, member, str(count), str(per_second), str(stay), queue],
                       env=self.cups.env, check=True, timeout=60)

    def hear_the_notifier(self):
        """A job queued and done, whose events bring cupsd's notifier onto the bus: until it has
        sent one, the feed looks at its subscription every 2 s, since nothing on the bus would
        say that the subscription ended."""
        self.cups.submit("kim", 1)
        wait_for(lambda: self.cups.job_states().strip() == "", TOLD_SECONDS, "the job done")
        self.wait_status(TOLD_SECONDS, userName=b"-", state="Waiting")
        self.wait_for_the_notifier()

    def wait_for_the_notifier(self):
        """Waits until cupsd's notifier is on the bus, as it comes with an event of the feed's
        subscription, and a moment more for the feed to have read that event."""
        wait_for(lambda: notifier_on_bus(self.bus), LOADED_SECONDS, "cupsd's notifier on the bus")
        time.sleep(0.5)

    def assert_idle(self):
        before = wakeups(self.feed.pid)
        time.sleep(self.idle_seconds)
        self.assertEqual(wakeups(self.feed.pid) - before, 0, "the feed woke while nothing changed")

    def wait_line(self, text, seconds):
        wait_for(lambda: any(text in line for line in self.feed_lines()), seconds,
                 f"a line with {text!r}")


def feed_said(err):
    """The feed's lines on standard error, less the one that says the scheduler's notifier does
    not reach the bus, as it does not in these tests' scheduler, which test_feed_bus checks."""
    err.seek(0)
    return [line for line in err.read().splitlines() if "dbus notifier may not reach" not in line]


class WatchedFeed:
    """What a test case that starts the feed (self.feed, its stderr in self.feed_err) and reads
    its file (self.status_path) asks of them."""

    def stop_feed(self, feed=None):
        feed = feed or self.feed
        if feed and feed.poll() is None:
            feed.terminate()
            feed.wait(timeout=STOP_SECONDS)

    def feed_lines(self):
        return feed_said(self.feed_err)

    def status(self):
        return read_status(self.status_path)

    def shows(self, row, seconds, state=None, **wanted):
        """Waits until the file shows the row's values and state; fails naming the row."""
        if state:
            wanted["state"] = state
        try:
            return wait_for(lambda: (s := self.status()) and holds(s, wanted) and s, seconds,
                            row)
        except AssertionError:
            self.fail(f"{row}: {shown(self.status())}, not {wanted}; feed: {self.feed_lines()}")


class Screen:
    """The built screen in the feed's folder, its clear a stand-in that marks each pass and
    keeps it to about fifty a second; the last whole panel is what a test sees."""

    def __init__(self, work, tools):
        if not SCREEN or not os.access(SCREEN, os.X_OK):
            raise AssertionError("SCREEN_BINARY must name the built ScreenInterface")
        clear = os.path.join(tools, "clear")
        with open(clear, "w") as f:
            f.write("#!/bin/sh\nsleep 0.02\nprintf '<clear>\\n'\n")
        os.chmod(clear, 0o755)
        self.process = subprocess.Popen([SCREEN], cwd=work, stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL,
                                        env={"PATH": tools + ":/usr/bin:/bin", "TZ": "UTC"})
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            with self.lock:
                # Only the last few panels matter.
                self.output = (self.output + chunk)[-16384:]

    def panel(self):
        with self.lock:
            pieces = self.output.split(b"<clear>\n")
        return pieces[-2] if len(pieces) > 2 else b""

    def shows(self, state, *texts):
        """Whether the last whole panel has the state's line and the texts."""
        panel = self.panel()
        return all(t in panel for t in [STATE_LINES[state].encode("euc_kr"), *texts])

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()
