"""ScreenFeed against a printer that misbehaves on purpose (the test bed's misbehaving_printer.py):
HTTP without 100 Continue, idle connections closed, answers without end or at a byte every two
seconds, values of the wrong type, a jammed printer, events counted from the next number. What a
real scheduler does is tested against cupsd in test_feed_cups.py."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
from feed_kit import (FAULT_SECONDS, FEED, PANEL_SECONDS, STOP_SECONDS,  # noqa: E402
                      cpu_seconds, holds, read_status, shown)
from misbehaving_printer import (  # noqa: E402
    IDLE, INTEGER, JOB_PROCESSING, NO_VALUE, PROCESSING, SERVER_ERROR_BUSY, STOPPED, TEXT,
    UNKNOWN, Behaviour, Job, MisbehavingPrinter, Typed)
from private_cups import wait_for  # noqa: E402
from screen_model import STATUS_FILE  # noqa: E402

# A stop signal ends the feed within this, whatever the printer does.
SIGNAL_SECONDS = 1.0
# An event is in the file within the feed's interval and a pass; a state change without one
# within the feed's own look every 5 s and a pass.
EVENT_SECONDS = 1.5
UNHEARD_SECONDS = 7.0
# The feed caps an answer at 1 MiB; it may hold a few pieces of one at once, not hundreds.
# What the feed may grow by while every answer is endless: a few of its 1 MiB answers, as read.
MEMORY_KIB = 32 * 1024
# Headers without end are read and dropped: the feed stays within this of where it was.
MEMORY_FLAT_KIB = 1024
# A printer that floods the feed with header lines costs it at most this share of a core, over
# long enough to ask it again twice.
FLOOD_CPU_SHARE = 0.05
BACKOFF_WATCH_SECONDS = 7.0
# --once ends within its pass's 5 s deadline and a little.
ONCE_SECONDS = 6.0
FEED_USER = "feedtest"
# The printer as misbehaving_printer.py starts it, as the panel shows it.
IDLE_FILE = dict(paperAmount=100, inkAmount=75, userName=b"-", userDone=0, userTotal=0,
                 nextName=b"-", nextPapers=0, state="Waiting")


def peak_kib(pid):
    """The most resident memory the process has had, from VmHWM in /proc/PID/status."""
    try:
        with open(f"/proc/{pid}/status") as f:
            line = next(line for line in f if line.startswith("VmHWM:"))
    except (FileNotFoundError, StopIteration):
        return 0
    return int(line.split()[1])


def resident_kib(pid):
    """The process's resident memory now, from VmRSS in /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


class PrinterTestCase(unittest.TestCase):
    """The misbehaving printer on a loopback port, and the feed writing into a scratch folder."""

    def setUp(self):
        if not FEED or not os.access(FEED, os.X_OK):
            self.fail("SCREEN_FEED must name the built ScreenFeed")
        self.work = tempfile.mkdtemp(prefix="feed-misbehaving-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.status_path = os.path.join(self.work, STATUS_FILE)
        # What the feed says goes beside the folder, which the tests also list.
        self.logs = tempfile.mkdtemp(prefix="feed-misbehaving-log-")
        self.addCleanup(shutil.rmtree, self.logs, ignore_errors=True)
        # A feed built with AddressSanitizer keeps freed memory a while to catch its reuse, which
        # would count as growth here; a small quarantine still catches it.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
        self.env = dict(os.environ, CUPS_USER=FEED_USER, ASAN_OPTIONS=asan)
        self.feed = None

    def start_printer(self, **behaviour):
        self.printer = MisbehavingPrinter(Behaviour(**behaviour)).start()
        self.addCleanup(self.printer.stop)
        return self.printer

    def start_feed(self, *arguments):
        # Appending, since the feed shares the file's offset with the reads here.
        self.feed_err = tempfile.TemporaryFile("w+", dir=self.logs)
        fcntl.fcntl(self.feed_err, fcntl.F_SETFL, fcntl.fcntl(self.feed_err, fcntl.F_GETFL) |
                    os.O_APPEND)
        self.addCleanup(self.feed_err.close)
        self.feed = subprocess.Popen([FEED, *arguments, self.printer.uri], cwd=self.work,
                                     env=self.env, stdin=subprocess.DEVNULL, stderr=self.feed_err)
        self.addCleanup(self.kill_feed)
        return self.feed

    def kill_feed(self):
        if self.feed.poll() is None:
            self.feed.kill()
            self.feed.wait()

    def stop_feed(self, seconds=STOP_SECONDS):
        """SIGTERM, and the feed's exit status, or None when it went on past the seconds."""
        self.feed.terminate()
        try:
            return self.feed.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def feed_lines(self):
        self.feed_err.seek(0)
        return self.feed_err.read().splitlines()

    def once(self):
        """The file that the feed's --once writes for the printer as it is."""
        run = subprocess.run([FEED, "--once", "--file", self.status_path, self.printer.uri],
                             env=self.env, capture_output=True, text=True, timeout=FAULT_SECONDS)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        return self.status()

    def status(self):
        return read_status(self.status_path)

    def wait_status(self, seconds, **wanted):
        try:
            return wait_for(lambda: (s := self.status()) and holds(s, wanted) and s, seconds, "")
        except AssertionError:
            self.fail(f"{shown(self.status())} after {seconds} s, not {wanted}; the feed said "
                      f"{self.feed_lines()}; the printer was sent {self.printer.operations()}")

    def assert_one_subscription_and_none_after_exit(self):
        """The feed held one subscription at most at any moment, and cancelled it on SIGTERM."""
        most = self.printer.most_subscriptions
        self.assertLessEqual(most, 1, f"{most} subscriptions at once, "
                             f"{self.printer.subscriptions_made} made in all")
        self.assertEqual(self.stop_feed(), -signal.SIGTERM)
        left = self.printer.active_subscriptions()
        self.assertEqual(left, [], "subscriptions left after the feed ended")


class HttpManners(PrinterTestCase):
    def test_the_printer_is_read_whatever_its_http_manners(self):
        cases = [
            ("without 100 Continue", dict(no_continue=True), [], 1.0),
            ("idle connections closed after 0.5 s", dict(idle_close=0.5), ["--interval", "1"], 4.0),
        ]
        for name, behaviour, arguments, hold in cases:
            with self.subTest(name):
                if self.feed:
                    self.kill_feed()
                if os.path.exists(self.status_path):
                    os.unlink(self.status_path)
                printer = self.start_printer(**behaviour)
                self.start_feed(*arguments)
                self.wait_status(PANEL_SECONDS, **IDLE_FILE)
                end = time.monotonic() + hold
                while time.monotonic() < end:
                    self.assertEqual(shown(self.status()), IDLE_FILE, self.feed_lines())
                    time.sleep(0.05)
                self.assertEqual(self.feed_lines(), [])
                if behaviour.get("idle_close"):
                    self.assertGreater(printer.idle_closes, 1, "the printer never closed one")
                self.assertEqual(len(printer.active_subscriptions(user=FEED_USER)), 1)
                self.assert_one_subscription_and_none_after_exit()


class Bounds(PrinterTestCase):
    """A printer that answered well, then starts to misbehave under the feed."""

    def start_misbehaving(self, **behaviour):
        self.start_printer()
        self.start_feed()
        self.wait_status(PANEL_SECONDS, **IDLE_FILE)
        self.printer.behave(**behaviour)
        return time.monotonic()

    def wait_fault(self, start):
        self.wait_status(max(0.1, FAULT_SECONDS - (time.monotonic() - start)),
                         state="StopPrinter")
        # The last paper and ink stay; no users.
        self.assertEqual(shown(self.status()), dict(IDLE_FILE, state="StopPrinter"))
        lines = self.feed_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(f"ScreenFeed: {self.printer.uri} does not answer: "),
                        lines)

    def test_an_endless_answer_is_a_fault_and_memory_stays_bounded(self):
        self.start_printer()
        self.start_feed()
        self.wait_status(PANEL_SECONDS, **IDLE_FILE)
        before = peak_kib(self.feed.pid)
        self.printer.behave(endless_body=True)
        start = time.monotonic()
        peak = [0]
        done = threading.Event()

        def watch():
            # A feed past the bound is ended before it takes the machine's memory.
            while not done.is_set() and self.feed.poll() is None and peak[0] <= MEMORY_KIB:
                peak[0] = max(peak[0], peak_kib(self.feed.pid) - before)
                time.sleep(0.02)
            if peak[0] > MEMORY_KIB:
                self.kill_feed()

        watcher = threading.Thread(target=watch)
        watcher.start()
        self.addCleanup(watcher.join)
        self.addCleanup(done.set)
        fault = None
        try:
            self.wait_fault(start)
        except AssertionError as error:
            fault = error
        # A few passes more, each of them answered without end.
        time.sleep(1.5)
        self.assertLessEqual(peak[0], MEMORY_KIB, f"the feed grew by {peak[0] // 1024} MiB "
                             f"after {self.printer.bytes_sent // 1048576} MiB sent")
        if fault:
            raise fault

    def test_a_trickling_answer_is_a_fault_within_one_deadline(self):
        start = self.start_misbehaving(trickle=2)
        self.wait_fault(start)

    def test_a_stop_signal_during_a_trickle_ends_the_feed_at_once(self):
        self.start_misbehaving(trickle=2)
        # Well into an answer, and well before any deadline of the feed's own.
        wait_for(lambda: any(0.5 < age < 2 for age in self.printer.trickle_ages()),
                 FAULT_SECONDS, "an answer trickling for half a second")
        status = self.stop_feed(SIGNAL_SECONDS)
        self.assertEqual(status, -signal.SIGTERM, "the feed did not end within "
                         f"{SIGNAL_SECONDS} s of SIGTERM" if status is None else "")
        self.assertEqual(os.listdir(self.work), [STATUS_FILE])
        self.assertIsNotNone(self.status())


class EndlessWaits(PrinterTestCase):
    """A printer that answers without end, a byte at a time, or not at all: each pass ends at
    its deadline whatever comes, bytes or none."""

    def test_each_pass_ends_at_its_deadline_whatever_the_printer_sends(self):
        # A header longer than any printer sends is given up at once, the rest at the deadline.
        cases = [
            ("header lines without end, as fast as they go", dict(endless_headers=0),
             "an answer whose header does not end"),
            ("a header line every 50 ms", dict(endless_headers=0.05), "no answer in time"),
            ("the answer a byte every 50 ms", dict(trickle=0.05), "no answer in time"),
            ("the request read and never answered", dict(silent=True), "no answer in time"),
        ]
        # Side by side, each against a printer of its own.
        runs = []
        for name, behaviour, said in cases:
            printer = self.start_printer(**behaviour)
            path = os.path.join(self.work, f"{len(runs)}.txt")
            runs.append((name, said, time.monotonic(), subprocess.Popen(
                [FEED, "--once", "--file", path, printer.uri], env=self.env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)))
        for name, said, started, run in runs:
            with self.subTest(name):
                try:
                    _, err = run.communicate(timeout=ONCE_SECONDS + 2)
                except subprocess.TimeoutExpired:
                    run.kill()
                    run.wait()
                    self.fail(f"--once went on past {ONCE_SECONDS + 2} s")
                took = time.monotonic() - started
                self.assertLessEqual(took, ONCE_SECONDS, f"--once took {took:.2f} s")
                self.assertEqual(run.returncode, 1)
                self.assertRegex(err, rf"^ScreenFeed: ipp://\S+ does not answer: {said}\n$")

    def test_headers_without_end_cost_no_memory_and_a_stop_still_ends_the_feed(self):
        self.start_printer()
        self.start_feed()
        self.wait_status(PANEL_SECONDS, **IDLE_FILE)
        self.printer.behave(endless_headers=0)
        start = time.monotonic()
        self.wait_status(max(0.1, FAULT_SECONDS - (time.monotonic() - start)),
                         state="StopPrinter")
        before = resident_kib(self.feed.pid)
        # One more pass, cut at its deadline.
        wait_for(lambda: self.printer.connections >= 3, 2 * FAULT_SECONDS, "one more pass")
        grown = resident_kib(self.feed.pid) - before
        self.assertLessEqual(grown, MEMORY_FLAT_KIB, f"the feed grew by {grown} KiB")
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        # Well into a pass, and well before its deadline.
        time.sleep(1)
        status = self.stop_feed(SIGNAL_SECONDS)
        self.assertEqual(status, -signal.SIGTERM, "the feed did not end within "
                         f"{SIGNAL_SECONDS} s of SIGTERM" if status is None else "")


    def test_a_header_without_end_is_given_up_at_once_and_asked_for_ever_less_often(self):
        # The field libcups keeps, each line added to the one before.
        self.start_printer(endless_headers=0, endless_field="WWW-Authenticate")
        self.start_feed()
        self.wait_status(PANEL_SECONDS, state="StopPrinter")
        before, used = resident_kib(self.feed.pid), cpu_seconds(self.feed.pid)
        asked, started = self.printer.connections, time.monotonic()
        time.sleep(BACKOFF_WATCH_SECONDS)
        used = (cpu_seconds(self.feed.pid) - used) / (time.monotonic() - started)
        grown = resident_kib(self.feed.pid) - before
        self.assertLessEqual(used, FLOOD_CPU_SHARE, f"{used:.1%} of a core")
        self.assertLessEqual(grown, MEMORY_FLAT_KIB, f"the feed grew by {grown} KiB")
        # Asked again 2, 4 and 8 s later, where every interval would be dozens of times.
        self.assertLessEqual(self.printer.connections - asked, 3)
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        self.assertIn("an answer whose header does not end", self.feed_lines()[0])


class Values(PrinterTestCase):
    """What the printer says, read with --once: each case the printer's state and the values of
    the file that differ from an idle printer's."""

    def assert_cases(self, cases):
        self.start_printer()
        for name, printer, wanted in cases:
            with self.subTest(name):
                self.printer.set(**dict(dict(state=IDLE, reasons=["none"], ink=75, paper=100,
                                             jobs=[], replaced={}), **printer))
                self.assertEqual(shown(self.once()), dict(IDLE_FILE, **wanted))

    def test_values_of_the_wrong_type_or_range_are_unknown(self):
        only_markers = dict(state=IDLE)
        printing = dict(state=PROCESSING)
        kims = dict(userName=b"kim", userDone=1, state="Printing")

        def job(impressions):
            return [Job(1, "kim", JOB_PROCESSING, impressions=impressions, completed=1)]

        self.assert_cases([
            ("marker-levels as text", dict(only_markers, replaced={
                "marker-levels": Typed(TEXT, ("50",)), "printer-supply": None}),
             dict(inkAmount=-1)),
            ("a marker level past 100", dict(only_markers, replaced={
                "marker-levels": Typed(INTEGER, (2147483647,)), "printer-supply": None}),
             dict(inkAmount=-1)),
            ("job-impressions no-value", dict(printing, jobs=job(Typed(NO_VALUE))),
             dict(kims, userTotal=-1)),
            ("job-impressions unknown", dict(printing, jobs=job(Typed(UNKNOWN))),
             dict(kims, userTotal=-1)),
            # The same printer with the right types, so the cases above show the types alone.
            ("the right types", dict(printing, jobs=job(3), ink=50, replaced={
                "printer-supply": None}), dict(kims, userTotal=3, inkAmount=50)),
        ])

    def test_a_jammed_or_open_printer_is_stopped_not_printing(self):
        jobs = [Job(1, "kim", JOB_PROCESSING, impressions=3, completed=1)]
        stopped = dict(userName=b"kim", userDone=1, userTotal=3, state="StopPrinter")
        self.assert_cases([
            (reason, dict(state=PROCESSING, reasons=[reason], jobs=jobs), stopped)
            for reason in ("media-jam-error", "door-open-error")
        ] + [("processing with no reason", dict(state=PROCESSING, jobs=jobs),
              dict(stopped, state="Printing"))])


class EventsFromTheNextNumber(PrinterTestCase):
    """A printer that answers Get-Notifications with the events after the number asked."""

    def setUp(self):
        super().setUp()
        self.start_printer(events_after_asked=True)
        self.start_feed()
        self.wait_status(PANEL_SECONDS, **IDLE_FILE)
        wait_for(lambda: self.printer.active_subscriptions(user=FEED_USER), PANEL_SECONDS,
                 "a subscription at the printer")

    def test_a_printer_paused_while_idle_shows_at_once(self):
        self.printer.set(state=STOPPED, reasons=["paused"], event="printer-stopped")
        self.wait_status(EVENT_SECONDS, state="StopPrinter")
        self.assert_one_subscription_and_none_after_exit()

    def test_a_cancelled_job_leaves_printing_at_once(self):
        job = Job(1, "kim", JOB_PROCESSING, impressions=3)
        self.printer.set(state=PROCESSING, jobs=[job], event="job-created", job_id=1)
        self.wait_status(UNHEARD_SECONDS, userName=b"kim", state="Printing")
        job.values["job-impressions-completed"] = 1
        self.printer.set(event="job-progress", job_id=1)
        self.wait_status(UNHEARD_SECONDS, userDone=1)
        self.printer.set(state=IDLE, jobs=[], event="job-completed", job_id=1)
        self.wait_status(EVENT_SECONDS, userName=b"-", state="Waiting")
        self.assert_one_subscription_and_none_after_exit()

    def test_a_change_without_an_event_is_seen_within_seconds(self):
        self.printer.set(state=STOPPED, reasons=["paused"])
        self.wait_status(UNHEARD_SECONDS, state="StopPrinter")
        self.assert_one_subscription_and_none_after_exit()


class Subscriptions(PrinterTestCase):
    def test_one_subscription_through_refused_questions(self):
        self.start_printer()
        self.start_feed()
        self.wait_status(PANEL_SECONDS, **IDLE_FILE)
        self.printer.behave(refuse={"Get-Jobs": SERVER_ERROR_BUSY,
                                    "Get-Printer-Attributes": SERVER_ERROR_BUSY})
        self.wait_status(FAULT_SECONDS, state="StopPrinter")
        # Two more passes refused, each of which might have subscribed again.
        asked = self.printer.operations().count("Get-Printer-Attributes")
        wait_for(lambda: self.printer.operations().count("Get-Printer-Attributes") >= asked + 2,
                 FAULT_SECONDS, "two more passes refused")
        self.printer.behave(refuse={})
        self.wait_status(FAULT_SECONDS, **IDLE_FILE)
        self.assertEqual(len(self.feed_lines()), 2, self.feed_lines())
        self.assert_one_subscription_and_none_after_exit()


if __name__ == "__main__":
    unittest.main()
