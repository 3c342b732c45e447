"""ScreenFeed against a real, private CUPS scheduler: jobs queued with lp and ipptool, the queue
stopped and started, paper out, the scheduler stopped under the feed; and the screen drawing
what the feed writes."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
from feed_kit import (FAULT_SECONDS, FEED, PANEL_SECONDS, STOP_SECONDS,  # noqa: E402
                      FeedTestCase, Screen, wait_printing)
from private_cups import wait_for  # noqa: E402
from screen_model import STATUS_FILE  # noqa: E402

# How often a test counts the feed's subscriptions at the scheduler.
SUBSCRIPTION_SAMPLE_SECONDS = 0.2
HANGUL = "김민수"


def cp949(text):
    return text.encode("cp949")


class FollowsTheQueue(FeedTestCase):
    def test_the_panel_follows_the_queue_through_each_state(self):
        tools = os.path.join(self.work, "..", os.path.basename(self.work) + "-tools")
        os.mkdir(tools)
        self.addCleanup(shutil.rmtree, tools, ignore_errors=True)
        self.start_feed()
        screen = Screen(self.work, tools)
        self.addCleanup(screen.stop)

        def shows(state, *texts):
            try:
                wait_for(lambda: screen.shows(state, *texts), PANEL_SECONDS,
                         f"the panel shows {state}")
            except AssertionError:
                self.fail(f"not {state} {texts}: {screen.panel()!r}; file {self.status()}")

        shows("Waiting", b"User -        - ")
        self.cups.set_control("hold")
        job = self.cups.submit("kim min su", 3)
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
        # The scheduler starts the job again once the backend it stopped has gone.
        wait_printing(self.cups, self.queue, job)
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
                self.wait_status(nextName=shown, nextPapers=7, userName=b"first", state="Printing")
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
        self.wait_status(FAULT_SECONDS, state="StopPrinter")
        self.assertIn("does not answer", self.feed_lines()[0])
        time.sleep(3)
        self.cups.stop()
        time.sleep(1)
        self.cups.refuse_get_jobs(False)
        self.cups.start()
        self.wait_status(FAULT_SECONDS, state="Waiting")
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
        self.wait_status(FAULT_SECONDS, state="StopPrinter")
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
        self.wait_status(PANEL_SECONDS, state="Waiting")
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
        self.wait_status(state="Waiting")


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
        self.wait_status(state="Waiting")
        self.cups.submit("kim", 3, queue="both")
        # The ink is the printer's, as the backend reports it while the job runs.
        self.wait_status(userName=b"kim", inkAmount=35, state="Printing")
        for trouble, state in (("paper-out", "Recharging"), ("jam", "StopPrinter")):
            with self.subTest(trouble=trouble):
                self.cups.set_control(trouble)
                self.cups.clear_control("hold")
                self.wait_status(userName=b"kim", state=state)
                self.cups.set_control("hold")
                self.cups.clear_control(trouble)
                self.wait_status(userName=b"kim", state="Printing")
        self.cups.clear_control("hold")
        self.wait_status(userName=b"-", inkAmount=35, state="Waiting")


class WithoutSubscriptions(FeedTestCase):
    one_subscription = True

    def test_a_printer_that_gives_no_subscription_is_polled(self):
        self.cups.take_the_subscription()
        self.cups.set_control("hold")
        self.start_feed()
        self.wait_status(state="Waiting")
        self.cups.submit("kim", 2)
        self.wait_status(userName=b"kim", userTotal=2, state="Printing")
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(nextName=b"kim", state="StopPrinter")
        self.cups.run("cupsenable", self.queue)
        self.cups.clear_control("hold")
        self.wait_status(userName=b"-", nextName=b"-", state="Waiting")
        self.assertEqual(self.feed_lines(), [])


class TheFile(FeedTestCase):
    def test_written_only_when_it_changes_with_the_mode_less_the_umask(self):
        self.start_feed("--interval", "0.05", umask=0o027)
        self.wait_status(state="Waiting")
        first = os.stat(self.status_path)
        self.assertEqual(first.st_mode & 0o7777, 0o640)
        time.sleep(0.5)
        self.assertEqual(os.stat(self.status_path).st_ino, first.st_ino, "rewritten unchanged")

    def test_a_file_removed_or_changed_by_someone_else_is_put_back(self):
        self.start_feed()
        wanted, _ = self.wait_status(state="Waiting")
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
                self.wait_status(state="Waiting")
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
