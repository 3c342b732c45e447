"""ScreenFeed against a real, private CUPS scheduler: jobs queued with lp and ipptool, the queue
stopped and started, paper out, the scheduler stopped under the feed; and the screen drawing
what the feed writes."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, wait_for  # noqa: E402
from screen_model import FIELDS, STATE_LINES, STATUS_FILE  # noqa: E402

FEED = os.environ.get("SCREEN_FEED", "")
SCREEN = os.environ.get("SCREEN_BINARY", "")
# The feed has 0.5 s; the panel is drawn on the screen's next pass, and a loaded test machine
# gets the rest.
PANEL_SECONDS = 2.0
# A printer that does not answer in 5 s is not answering; the rest is the feed's next pass.
FAULT_SECONDS = 7.0
STOP_SECONDS = 5.0
# How often a test counts the feed's subscriptions at the scheduler.
SUBSCRIPTION_SAMPLE_SECONDS = 0.2
HANGUL = "김민수"
# What flags make the panel show each state, as the panel's state rule reads them.
FLAGS = {
    "Printing": dict(printing=1, stopPrinter=0, recharging=0, stopping=0),
    "Waiting": dict(printing=0, stopPrinter=0, recharging=0, stopping=0),
    "Recharging": dict(printing=0, stopPrinter=0, recharging=1, stopping=0),
    "StopPrinter": dict(printing=0, stopPrinter=1, recharging=0, stopping=1),
}


def as_nobody(command):
    """The command run as the user nobody, when the tests run as root."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", *command]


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


def cp949(text):
    return text.encode("cp949")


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
        if self.as_user and os.geteuid() == 0:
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
        """Waits until the file holds the wanted values; gives the record and the seconds it took."""
        start = time.monotonic()
        try:
            record = wait_for(lambda: (s := self.status()) and all(
                s[k] == v for k, v in wanted.items()) and s, seconds, f"the file shows {wanted}")
        except AssertionError:
            self.fail(f"{self.status()} after {seconds} s, not {wanted}; lpstat: "
                      f"{self.cups.run('lpstat', '-o', '-p', check=False).stdout}")
        return record, time.monotonic() - start


class Screen:
    """The built screen in the feed's folder, its clear a stand-in that marks each pass and
    keeps it to about fifty a second; the last whole panel is what a test sees."""

    def __init__(self, work, tools):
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

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()


class FollowsTheQueue(FeedTestCase):
    def test_the_panel_follows_the_queue_through_each_state(self):
        if not SCREEN or not os.access(SCREEN, os.X_OK):
            self.fail("SCREEN_BINARY must name the built ScreenInterface")
        tools = os.path.join(self.work, "..", os.path.basename(self.work) + "-tools")
        os.mkdir(tools)
        self.addCleanup(shutil.rmtree, tools, ignore_errors=True)
        self.start_feed()
        screen = Screen(self.work, tools)
        self.addCleanup(screen.stop)

        def shows(state, *texts):
            wanted = [STATE_LINES[state].encode("euc_kr"), *texts]
            try:
                wait_for(lambda: all(t in screen.panel() for t in wanted), PANEL_SECONDS,
                         f"the panel shows {state}")
            except AssertionError:
                self.fail(f"not {state} {texts}: {screen.panel()!r}; file {self.status()}")
            self.assertEqual({k: self.status()[k] for k in FLAGS[state]}, FLAGS[state])

        shows("Waiting", b"User -        - ")
        self.cups.set_control("hold")
        self.cups.submit("kim min su", 3)
        self.cups.submit(HANGUL, 2, total=False)
        shows("Printing", b"User - kim_min_su  0 / 3", b"Next - " + cp949(HANGUL) + b"/-1 papers")
        self.cups.set_control("paper-out")
        self.cups.clear_control("hold")
        shows("Recharging")
        self.cups.set_control("hold")
        self.cups.clear_control("paper-out")
        shows("Printing", b"kim_min_su  1 / 3")
        self.cups.run("cupsdisable", self.queue)
        shows("StopPrinter", b"Next - kim_min_su/ 3 papers")
        self.cups.run("cupsenable", self.queue)
        shows("Printing", b"User - kim_min_su")
        self.cups.clear_control("hold")
        shows("Waiting", b"Next - -/ 0 papers")
        self.assertEqual(self.feed_lines(), [])


class Names(FeedTestCase):
    def test_names_from_the_queue_are_one_value_each(self):
        self.cups.set_control("hold")
        self.start_feed()
        cases = [("x 999 99 1 0 0 0 y 9", b"x_999_99_1_0_0_0_y_9"),
                 (HANGUL + " 님", cp949(HANGUL) + b"_" + cp949("님")),
                 # CUPS itself turns a name with a line break into anonymous.
                 ("kim\nlee", b"anonymous")]
        self.cups.submit("first", 1)
        self.wait_status(userName=b"first")
        for user, shown in cases:
            with self.subTest(user=user):
                job = self.cups.submit(user, 7)
                self.wait_status(nextName=shown, nextPapers=7, userName=b"first", printing=1)
                self.cups.run("cancel", str(job))


class Faults(FeedTestCase):
    def test_one_subscription_at_the_scheduler_through_a_fault_episode(self):
        self.cups.refuse_get_jobs(True)
        self.cups.stop()
        self.cups.start()
        counts, sampled = [], threading.Event()

        def count():
            while not sampled.wait(SUBSCRIPTION_SAMPLE_SECONDS):
                ids = self.cups.subscription_ids()
                if ids is not None:
                    counts.append(len(ids))

        sampler = threading.Thread(target=count)
        sampler.start()
        self.addCleanup(sampler.join)
        self.addCleanup(sampled.set)
        self.start_feed()
        self.wait_status(FAULT_SECONDS, **FLAGS["StopPrinter"])
        self.assertIn("does not answer", self.feed_lines()[0])
        time.sleep(3)
        self.cups.stop()
        time.sleep(1)
        self.cups.refuse_get_jobs(False)
        self.cups.start()
        self.wait_status(FAULT_SECONDS, **FLAGS["Waiting"])
        time.sleep(1)
        self.feed.terminate()
        self.assertEqual(self.feed.wait(timeout=STOP_SECONDS), -signal.SIGTERM)
        sampled.set()
        sampler.join()
        self.assertGreater(len(counts), 10, "too few counts of the subscriptions")
        self.assertLessEqual(max(counts), 1, f"the feed's subscriptions over time: {counts}")
        self.assertEqual(self.cups.subscription_ids(), [], "left after the feed ended")

    def test_an_unknown_queue_is_said_once_and_found_once_it_is_added(self):
        unknown = "ScreenFeed: the scheduler has no queue named no-such-queue; looking for it"
        self.start_feed(printer="no-such-queue")
        self.wait_status(FAULT_SECONDS, **FLAGS["StopPrinter"])
        time.sleep(1)
        lines = self.feed_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(unknown), lines)
        once = self.cups.run(FEED, "--once", "--file", self.status_path + ".once",
                             "no-such-queue", check=False)
        self.assertEqual(once.returncode, 1, once)
        self.assertEqual(len(once.stderr.splitlines()), 1, once)
        self.assertTrue(once.stderr.startswith(unknown), once)
        self.assertFalse(os.path.exists(self.status_path + ".once"))
        self.cups.add_queue("no-such-queue")
        self.wait_status(PANEL_SECONDS, **FLAGS["Waiting"])
        self.assertEqual(self.feed_lines()[1:],
                         ["ScreenFeed: the scheduler has a queue named no-such-queue now"])

    def test_a_printer_that_never_answers_times_out(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            uri = "ipp://127.0.0.1:%d/ipp/print" % silent.getsockname()[1]
            start = time.monotonic()
            once = self.cups.run(FEED, "--once", "--file", self.status_path, uri, check=False,
                                 timeout=FAULT_SECONDS * 2)
        self.assertEqual((once.returncode, len(once.stderr.splitlines())), (1, 1), once)
        self.assertLess(time.monotonic() - start, FAULT_SECONDS)

    def test_a_file_that_cannot_be_written_is_said_once_and_tried_again(self):
        missing = os.path.join(self.work, "later")
        self.start_feed("--file", os.path.join(missing, STATUS_FILE))
        wait_for(lambda: self.feed_lines(), FAULT_SECONDS, "a line about the file")
        self.cups.submit("kim", 1)
        time.sleep(0.5)
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        self.assertIn("cannot write", self.feed_lines()[0])
        os.mkdir(missing)
        self.status_path = os.path.join(missing, STATUS_FILE)
        self.wait_status(**FLAGS["Waiting"])


class Classes(FeedTestCase):
    def test_a_class_shows_the_printer_that_holds_its_job(self):
        for member in ("left", "right"):
            self.cups.add_queue(member)
            self.cups.run("lpadmin", "-p", member, "-c", "both")
        self.cups.run("cupsenable", "both")
        self.cups.run("cupsaccept", "both")
        self.cups.set_control("ink", 35)
        self.cups.set_control("hold")
        self.start_feed(printer="both")
        self.wait_status(**FLAGS["Waiting"])
        self.cups.submit("kim", 3, queue="both")
        # The ink is the printer's, as the backend reports it while the job runs.
        self.wait_status(userName=b"kim", inkAmount=35, **FLAGS["Printing"])
        for trouble, state in (("paper-out", "Recharging"), ("jam", "StopPrinter")):
            with self.subTest(trouble=trouble):
                self.cups.set_control(trouble)
                self.cups.clear_control("hold")
                self.wait_status(userName=b"kim", **FLAGS[state])
                self.cups.set_control("hold")
                self.cups.clear_control(trouble)
                self.wait_status(userName=b"kim", **FLAGS["Printing"])
        self.cups.clear_control("hold")
        self.wait_status(userName=b"-", inkAmount=35, **FLAGS["Waiting"])


class WithoutSubscriptions(FeedTestCase):
    one_subscription = True

    def test_a_printer_that_gives_no_subscription_is_polled(self):
        self.cups.take_the_subscription()
        self.cups.set_control("hold")
        self.start_feed()
        self.wait_status(**FLAGS["Waiting"])
        self.cups.submit("kim", 2)
        self.wait_status(userName=b"kim", userTotal=2, **FLAGS["Printing"])
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(nextName=b"kim", **FLAGS["StopPrinter"])
        self.cups.run("cupsenable", self.queue)
        self.cups.clear_control("hold")
        self.wait_status(userName=b"-", nextName=b"-", **FLAGS["Waiting"])
        self.assertEqual(self.feed_lines(), [])


class TheFile(FeedTestCase):
    def test_written_only_when_it_changes_with_the_mode_less_the_umask(self):
        self.start_feed("--interval", "0.05", umask=0o027)
        self.wait_status(**FLAGS["Waiting"])
        first = os.stat(self.status_path)
        self.assertEqual(first.st_mode & 0o7777, 0o640)
        time.sleep(0.5)
        self.assertEqual(os.stat(self.status_path).st_ino, first.st_ino, "rewritten unchanged")

    def test_a_file_removed_or_changed_by_someone_else_is_put_back(self):
        self.start_feed()
        wanted, _ = self.wait_status(**FLAGS["Waiting"])
        with open(self.status_path, "rb") as f:
            written = f.read()
        for change in ("removed", "overwritten", "replaced"):
            with self.subTest(change=change):
                if change == "removed":
                    os.unlink(self.status_path)
                elif change == "overwritten":
                    with open(self.status_path, "r+b") as f:
                        f.write(b"9")
                else:
                    with open(self.status_path + ".new", "wb") as f:
                        f.write(written.replace(b"\n-\n", b"\nsomeone\n", 1))
                    os.replace(self.status_path + ".new", self.status_path)
                wait_for(lambda: os.path.exists(self.status_path) and
                         open(self.status_path, "rb").read() == written, PANEL_SECONDS,
                         f"the file put back after it was {change}")

    def test_a_stop_signal_ends_it_with_the_file_in_place_and_nothing_else(self):
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop.name):
                for name in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, name))
                feed = self.start_feed("--interval", "0.01")
                self.wait_status(**FLAGS["Waiting"])
                feed.send_signal(stop)
                self.assertEqual(feed.wait(timeout=STOP_SECONDS), -stop)
                self.assertEqual(os.listdir(self.work), [STATUS_FILE])
                self.assertIsNotNone(self.status())


class CommandLine(unittest.TestCase):
    def test_bad_arguments_get_one_usage_line_and_exit_2(self):
        for arguments in (["--bogus"], ["-x"], ["--interval"], ["--interval", "0"],
                          ["--interval", "soon"], ["--file", ""], ["one", "two"],
                          ["--folders", "/tmp"], ["--folders", "/tmp", "a", "A"],
                          ["--folders", "/tmp", "a/b"], ["--folders", "/tmp", ".."],
                          ["--folders", "/tmp", "ipp://printer/ipp/print"],
                          ["--folders", "/tmp", "--file", "x", "a"]):
            with self.subTest(arguments=arguments):
                run = subprocess.run([FEED, *arguments], capture_output=True, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn("Usage: ScreenFeed", run.stderr)

    def test_a_bad_argument_is_named_with_what_it_takes(self):
        cases = [(["--interval"], "--interval takes seconds"), (["--file"], "--file takes a path"),
                 (["--folders"], "--folders takes a folder"), (["--bogus"], "bad option --bogus"),
                 (["-x"], "bad option -x"), (["--interval", "soon"], "'soon'")]
        for arguments, said in cases:
            with self.subTest(arguments=arguments):
                run = subprocess.run([FEED, *arguments], capture_output=True, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertTrue(run.stderr.startswith("ScreenFeed: "), run.stderr)
                self.assertIn(said, run.stderr)
                # One line of text, with no byte of the option's inner number in it.
                self.assertTrue(run.stderr.rstrip("\n").isprintable(), repr(run.stderr))

    def test_help_and_version_on_standard_output(self):
        for argument, text in (("--help", "Usage: ScreenFeed [--once]"), ("--version", "ScreenFeed ")):
            run = subprocess.run([FEED, argument], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            self.assertTrue(run.stdout.startswith(text), run.stdout)


if __name__ == "__main__":
    unittest.main()
