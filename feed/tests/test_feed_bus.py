"""ScreenFeed told by a real, private system bus: a dbus-daemon of its own and a private CUPS
scheduler that broadcasts there and whose dbus notifier sends there too; another
client sending cupsd's signals; the bus missing, killed and started again under the feed."""

import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
from feed_kit import (AS_ROOT, BUS_BACK_SECONDS, LOADED_SECONDS, TOLD_SECONDS,  # noqa: E402
                      BusFeedTestCase, cpu_seconds, flood_as_nobody, wait_printing, wakeups)
from private_cups import QUEUE, wait_for  # noqa: E402

# A subscription ended before cupsd's notifier has met the bus is looked at every 2 s; the
# rest is taking another and a loaded machine's margin.
UNHEARD_CHECK_SECONDS = 3.0
# A flood of forged signals as fast as senders send them, and what it may cost the feed.
FLOOD_PER_SECOND = 20000
FLOOD_CPU_SHARE = 0.05
# The questions that may follow signals at once before the interval paces them.
BURST_QUESTIONS = 6


class ToldByTheBus(BusFeedTestCase):
    def test_each_change_reaches_the_file(self):
        self.cups.set_control("hold")
        self.start_feed()
        self.wait_status(state="Waiting")
        jobs = dict(kim=self.cups.submit("kim", 2))
        # Each change, the job the scheduler starts for it (the bound counts from then), and
        # what the file shows.
        changes = [
            ("a job queued and started", lambda: None, None,
             dict(userName=b"kim", state="Printing")),
            ("a job queued behind it", lambda: jobs.update(lee=self.cups.submit("lee", 3)), None,
             dict(nextName=b"lee", nextPapers=3)),
            ("the queue stopped", lambda: self.cups.run("cupsdisable", self.queue), None,
             dict(state="StopPrinter")),
            ("the queue started", lambda: self.cups.run("cupsenable", self.queue), "kim",
             dict(userName=b"kim", state="Printing")),
            ("the job printing cancelled", lambda: self.cups.run("cancel", str(jobs["kim"])),
             "lee", dict(userName=b"lee", nextName=b"-")),
            # The bus says nothing of a page printed: the queue with a job is asked each
            # interval.
            ("a page printed", lambda: (self.cups.set_control("hold-after", 1),
                                        self.cups.clear_control("hold")), None,
             dict(userName=b"lee", userDone=1)),
            ("the last job done", lambda: self.cups.clear_control("hold-after"), None,
             dict(userName=b"-", state="Waiting")),
        ]
        for name, change, started, wanted in changes:
            with self.subTest(change=name):
                change()
                if started:
                    wait_printing(self.cups, self.queue, jobs[started])
                self.wait_status(TOLD_SECONDS, **wanted)
        self.assertEqual(self.feed_lines(), [])

    def test_what_only_the_subscription_tells_reaches_the_file(self):
        self.cups.set_control("hold")
        self.cups.set_control("page-seconds", 0.3)
        self.start_feed()
        self.cups.submit("kim", 3)
        pending = self.cups.submit("lee", 1)
        self.wait_status(userName=b"kim", nextName=b"lee")
        # cupsd broadcasts neither a job cancelled before it started nor a page printed.
        self.cups.run("cancel", str(pending))
        self.wait_status(TOLD_SECONDS, nextName=b"-")
        self.cups.clear_control("hold")
        self.wait_status(TOLD_SECONDS, userName=b"kim", userDone=1)

    def test_a_queue_named_in_other_letters_is_told_of_its_changes(self):
        # cupsd finds a queue whatever the case of its name, and its signals spell the name as
        # the queue was added.
        self.cups.set_control("hold")
        self.start_feed(printer=self.queue.upper())
        self.wait_status(state="Waiting")
        time.sleep(0.5)
        self.cups.submit("kim", 1)
        self.wait_status(TOLD_SECONDS, userName=b"kim", state="Printing")

    def test_idle_nothing_wakes_it(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        self.hear_the_notifier()
        self.assert_idle()
        self.cups.set_control("hold")
        self.cups.submit("lee", 1)
        self.wait_status(TOLD_SECONDS, userName=b"lee", state="Printing")

    def test_one_subscription_to_the_bus_and_none_left_after_it(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                feed = self.start_feed()
                self.wait_status(state="Waiting")
                wait_for(lambda: self.cups.subscriptions() == ["dbus://"], TOLD_SECONDS,
                         "one dbus:// subscription")
                feed.send_signal(stop)
                self.assertEqual(feed.wait(timeout=TOLD_SECONDS), -stop)
                self.assertEqual(self.cups.subscriptions(), [])


class SignalsAreHints(BusFeedTestCase):
    def test_a_signal_from_another_sender_is_one_question_and_no_data(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        time.sleep(0.5)
        written = os.stat(self.status_path)
        asked = self.cups.requests("Get-Printer-Attributes")
        self.send_signals("com.redhat.PrinterSpooler", "QueueChanged", stay=2)
        # Whether one question comes, and only one, not how soon: a loaded machine's bound.
        wait_for(lambda: self.cups.requests("Get-Printer-Attributes") > asked, LOADED_SECONDS,
                 "a question")
        time.sleep(0.5)
        self.assertEqual(self.cups.requests("Get-Printer-Attributes"), asked + 1)
        self.assertEqual(os.stat(self.status_path).st_ino, written.st_ino, "the file rewritten")
        self.assertEqual(self.status()["userName"], b"-")

    def assert_questions(self, cases):
        """Each signal, sent as cupsd would name it, costs the questions of its case, no more."""
        self.start_feed()
        self.wait_status(state="Waiting")
        time.sleep(0.5)
        for name, interface, member, queue, questions in cases:
            with self.subTest(signal=name):
                asked = self.cups.requests("Get-Printer-Attributes")
                self.send_signals(interface, member, queue=queue, stay=1)
                wait_for(lambda: self.cups.requests("Get-Printer-Attributes") >= asked + questions,
                         LOADED_SECONDS, f"{questions} questions")
                time.sleep(0.5)
                self.assertEqual(self.cups.requests("Get-Printer-Attributes") - asked, questions)

    # As cupsd names them: its broadcast by the queue, its notifier's events by printer-name, ""
    # for an event of no queue, and nothing for the scheduler's own. A notifier heard that
    # leaves the bus, as the sender does, makes the feed look at its subscription: one question
    # more.
    def test_only_the_broadcasts_of_its_queue_are_questions(self):
        self.assert_questions([
            ("a broadcast of the queue", "com.redhat.PrinterSpooler", "QueueChanged", QUEUE, 1),
            ("a broadcast of another queue", "com.redhat.PrinterSpooler", "QueueChanged",
             "office", 0)])

    def test_only_the_events_of_its_queue_or_of_none_are_questions(self):
        self.assert_questions([
            ("an event of the queue", "org.cups.cupsd.Notifier", "PrinterStateChanged", QUEUE,
             2),
            ("an event of another queue", "org.cups.cupsd.Notifier", "PrinterStateChanged",
             "office", 0),
            ("an event of no queue", "org.cups.cupsd.Notifier", "JobCompleted", "", 2),
            ("an event of the scheduler", "org.cups.cupsd.Notifier", "ServerRestarted", "", 2)])

    def test_a_flood_costs_one_question_an_interval(self):
        interval, seconds = 0.5, 3
        self.start_feed("--interval", str(interval))
        self.wait_status(state="Waiting")
        time.sleep(0.5)
        asked = self.cups.requests("Get-Printer-Attributes")
        for interface, member in (("com.redhat.PrinterSpooler", "QueueChanged"),
                                  ("org.cups.cupsd.Notifier", "PrinterStateChanged")):
            with self.subTest(interface=interface):
                start = time.monotonic()
                self.send_signals(interface, member, count=1000 * seconds)
                flood = time.monotonic() - start
                time.sleep(interval)
                questions = self.cups.requests("Get-Printer-Attributes") - asked
                asked += questions
                # The first few at once, then one an interval, and the last of the flood.
                self.assertLessEqual(questions, BURST_QUESTIONS + flood / interval + 1)
                self.assertGreaterEqual(questions, seconds / interval - 1)
        self.assertIsNone(self.feed.poll())


class WithoutABus(BusFeedTestCase):
    bus_running = False

    def test_polls_as_today_and_says_so_once(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        self.cups.set_control("hold")
        for change, wanted in ((lambda: self.cups.submit("kim", 1), dict(userName=b"kim")),
                               (lambda: self.cups.run("cupsdisable", self.queue),
                                dict(state="StopPrinter"))):
            change()
            self.wait_status(TOLD_SECONDS, **wanted)
        time.sleep(BUS_BACK_SECONDS)
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        self.assertIn("no system bus", self.feed_lines()[0])
        self.assertEqual(self.cups.subscriptions(), ["ippget"])

    def test_told_by_the_bus_once_it_comes(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        self.bus.start()
        self.wait_line("the system bus is back", BUS_BACK_SECONDS)
        # The scheduler tells a bus only once it has something to tell.
        self.cups.submit("kim", 1)
        self.wait_status(TOLD_SECONDS, userName=b"-", state="Waiting")
        wait_for(lambda: self.cups.subscriptions() == ["dbus://"], TOLD_SECONDS,
                 "the subscription moved to the bus")
        # An event of the subscription on the bus, after which nothing wakes the feed.
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(TOLD_SECONDS, state="StopPrinter")
        self.wait_for_the_notifier()
        self.assert_idle()
        self.assertEqual(len(self.feed_lines()), 2, self.feed_lines())

    def test_a_waiting_job_cancelled_is_shown_within_the_interval(self):
        self.start_feed()
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(state="StopPrinter")
        job = self.cups.submit("lee", 1)
        self.wait_status(TOLD_SECONDS, nextName=b"lee")
        self.cups.run("cancel", str(job))
        self.wait_status(TOLD_SECONDS, nextName=b"-")

    def test_a_printer_named_by_its_uri_is_polled_without_a_word(self):
        self.start_feed(printer=f"ipp://127.0.0.1:{self.cups.port}/printers/{self.queue}")
        self.wait_status(state="Waiting")
        self.cups.submit("kim", 1)
        self.wait_status(TOLD_SECONDS, userName=b"-", state="Waiting")
        time.sleep(1)
        self.assertEqual(self.feed_lines(), [])


class TellingTestCase(BusFeedTestCase):
    """The feed counts itself told only while cupsd holds its dbus:// subscription and its
    events come; otherwise it asks every interval and says why."""

    def hold_a_pending_job(self):
        """The queue stopped and a job waiting in it, shown as the next; gives the job."""
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(state="StopPrinter")
        job = self.cups.submit("lee", 1)
        self.wait_status(TOLD_SECONDS, nextName=b"lee")
        return job

    def assert_cancel_shown(self, job):
        self.cups.run("cancel", str(job))
        self.wait_status(TOLD_SECONDS, nextName=b"-")


class ToldOnlyWhileTold(TellingTestCase):
    def test_a_subscription_cancelled_at_cupsd_is_taken_again_at_once(self):
        self.start_feed()
        job = self.hold_a_pending_job()
        wait_for(lambda: list(self.cups.subscriptions_by_id().values()) == ["dbus://"],
                 TOLD_SECONDS, "the feed's dbus:// subscription")
        (number,) = self.cups.subscriptions_by_id()
        self.cups.cancel_subscription(number)
        self.wait_line("subscribed again", TOLD_SECONDS)
        self.assertIn("no longer holds the feed's subscription", self.feed_lines()[0])
        self.assertEqual(len(self.feed_lines()), 2, self.feed_lines())
        self.assertEqual(list(self.cups.subscriptions_by_id().values()), ["dbus://"])
        self.assert_cancel_shown(job)


    @unittest.skipUnless(AS_ROOT, "skipped: cupsd's notifier reaches a private bus only as root")
    def test_one_cancelled_before_any_event_is_taken_again_within_2_s(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        wait_for(lambda: list(self.cups.subscriptions_by_id().values()) == ["dbus://"],
                 TOLD_SECONDS, "the feed's dbus:// subscription")
        (number,) = self.cups.subscriptions_by_id()
        cancelled = time.monotonic()
        self.cups.cancel_subscription(number)
        self.wait_line("subscribed again", UNHEARD_CHECK_SECONDS)
        self.assertLess(time.monotonic() - cancelled, UNHEARD_CHECK_SECONDS)
        self.assertEqual(list(self.cups.subscriptions_by_id().values()), ["dbus://"])
        self.assert_cancel_shown(self.hold_a_pending_job())


class RefusedASubscription(TellingTestCase):
    # The other client takes every subscription the scheduler allows.
    max_subscriptions = 2

    def test_asks_every_interval_and_is_told_once_one_is_free(self):
        for _ in range(self.max_subscriptions):
            self.cups.take_the_subscription()
        taken = self.cups.subscriptions_by_id()
        self.assertEqual(len(taken), self.max_subscriptions)
        self.start_feed()
        self.wait_line("refused the feed a subscription", TOLD_SECONDS)
        job = self.hold_a_pending_job()
        self.assert_cancel_shown(job)
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        self.cups.cancel_subscription(min(taken))
        # The feed asks again for one every 5 s.
        self.wait_line("subscribed again", 5 + BUS_BACK_SECONDS)
        self.assertIn("dbus://", self.cups.subscriptions_by_id().values())


class ANotifierThatDoesNotReachTheBus(TellingTestCase):
    notifier_reaches_bus = False

    def test_a_broadcast_without_its_event_makes_it_ask_every_interval(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        job = self.hold_a_pending_job()
        # The notifier's event is given 2 s after the broadcast of the job queued.
        self.wait_line("no event of the feed's subscription", 2 + BUS_BACK_SECONDS)
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        self.assert_cancel_shown(job)


class ForgedSignals(BusFeedTestCase):
    @unittest.skipUnless(AS_ROOT, "skipped: the forger runs as nobody, which needs root")
    def test_signals_from_another_user_cost_no_question(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        time.sleep(0.5)
        asked = self.cups.requests("Get-Printer-Attributes")
        floods = flood_as_nobody(self.cups.env, seconds=3)
        for flood in floods:
            self.addCleanup(flood.kill)
        for flood in floods:
            self.assertEqual(flood.wait(timeout=60), 0)
        self.assertEqual(self.cups.requests("Get-Printer-Attributes"), asked)
        self.assertEqual(self.status()["userName"], b"-")
        # A real change among forged ones still reaches the file.
        floods = flood_as_nobody(self.cups.env, seconds=2)
        for flood in floods:
            self.addCleanup(flood.kill)
        self.cups.set_control("hold")
        self.cups.submit("kim", 1)
        self.wait_status(TOLD_SECONDS, userName=b"kim")
        self.assertIsNone(self.feed.poll())

    @unittest.skipUnless(AS_ROOT, "skipped: the forger runs as nobody, which needs root")
    def test_a_flood_naming_other_queues_never_wakes_it(self):
        self.start_feed()
        self.wait_status(state="Waiting")
        self.hear_the_notifier()
        before = wakeups(self.feed.pid)
        floods = flood_as_nobody(self.cups.env, seconds=3, queues=("office",))
        for flood in floods:
            self.addCleanup(flood.kill)
        for flood in floods:
            self.assertEqual(flood.wait(timeout=60), 0)
        self.assertEqual(wakeups(self.feed.pid) - before, 0, "a forged signal woke the feed")

    @unittest.skipUnless(AS_ROOT, "skipped: the forger runs as nobody, which needs root")
    def test_a_flood_naming_its_queue_at_full_speed_costs_little_and_hides_no_change(self):
        seconds = 6
        self.start_feed()
        self.wait_status(state="Waiting")
        time.sleep(0.5)
        cpu, started = cpu_seconds(self.feed.pid), time.monotonic()
        floods = flood_as_nobody(self.cups.env, seconds=seconds, per_second=FLOOD_PER_SECOND)
        for flood in floods:
            self.addCleanup(flood.kill)
        # A change at the queue, and a sender of cupsd's user that comes onto the bus during
        # the flood, are heard.
        time.sleep(1)
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(TOLD_SECONDS, state="StopPrinter")
        asked = self.cups.requests("Get-Printer-Attributes")
        self.send_signals("com.redhat.PrinterSpooler", "QueueChanged", stay=1)
        wait_for(lambda: self.cups.requests("Get-Printer-Attributes") > asked, LOADED_SECONDS,
                 "a question after a signal of a sender come during the flood")
        # From then on the bus keeps the flood from the feed: a wake-up or two a second at
        # most (the subscription looked at every 2 s while its notifier has sent nothing). The
        # times a loaded machine sets the feed aside are not wake-ups.
        before, since = wakeups(self.feed.pid, preempted=False), time.monotonic()
        for flood in floods:
            self.assertEqual(flood.wait(timeout=60), 0)
        watched = time.monotonic() - since
        woke = wakeups(self.feed.pid, preempted=False) - before
        share = (cpu_seconds(self.feed.pid) - cpu) / (time.monotonic() - started)
        self.assertLessEqual(share, FLOOD_CPU_SHARE, f"{share:.1%} of a core")
        self.assertGreaterEqual(watched, 1, "the flood ended before the changes were seen")
        self.assertLessEqual(woke, 5 * watched + 5, f"{woke} wake-ups in {watched:.1f} s")


class TheBusGoesAway(BusFeedTestCase):
    def test_the_bus_killed_and_started_again_under_it(self):
        self.cups.set_control("hold")
        self.start_feed()
        self.wait_status(state="Waiting")
        self.bus.stop(kill=True)
        self.wait_line("the system bus went away", TOLD_SECONDS)
        self.cups.submit("kim", 1)
        self.wait_status(TOLD_SECONDS, userName=b"kim", state="Printing")
        self.assertEqual(len(self.feed_lines()), 1, self.feed_lines())
        self.assertEqual(self.cups.subscriptions(), ["ippget"])
        self.bus.start()
        self.wait_line("the system bus is back", BUS_BACK_SECONDS)
        # The change comes once the subscription is the bus's again, so that its event goes
        # to cupsd's notifier, which then comes onto the bus.
        wait_for(lambda: self.cups.subscriptions() == ["dbus://"], TOLD_SECONDS,
                 "the subscription moved to the bus")
        self.cups.run("cupsdisable", self.queue)
        self.wait_status(TOLD_SECONDS, state="StopPrinter")
        self.wait_for_the_notifier()
        self.assert_idle()
        self.assertEqual(len(self.feed_lines()), 2, self.feed_lines())


if __name__ == "__main__":
    unittest.main()
