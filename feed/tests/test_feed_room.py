"""One ScreenFeed for many queues of a private CUPS scheduler (--folders): each queue's file in
a folder of its own, over one connection and one subscription, each queue asked only when a
signal or an event names it; with the private system bus and without one."""

import os
import signal
import subprocess
import time
import unittest

from test_feed_bus import AS_ROOT, LOADED_SECONDS, TOLD_SECONDS, BusFeedTestCase
from test_feed_cups import FEED, FLAGS, STATUS_FILE, STOP_SECONDS, read_status
from private_cups import wait_for

QUEUES = 4
# Without a bus the room's events are read each interval; the rest is a loaded test machine.
POLLED_SECONDS = 1.5


class RoomTestCase(BusFeedTestCase):
    """The scheduler's queue and three more, one feed writing a folder for each."""

    def setUp(self):
        super().setUp()
        # One name that systemd-escape writes otherwise, as the panel's unit looks for it.
        self.queues = [self.queue] + [self.cups.add_queue(f"room-{i}") for i in range(1, QUEUES)]

    def start_room(self):
        open(os.path.join(self.cups.root, "feed.err"), "w").close()
        self.feed_err = open(os.path.join(self.cups.root, "feed.err"), "a+")
        self.addCleanup(self.feed_err.close)
        self.feed = subprocess.Popen([FEED, "--folders", self.work, *self.queues],
                                     env=self.cups.env, stdin=subprocess.DEVNULL,
                                     stderr=self.feed_err, start_new_session=True)
        self.addCleanup(self.stop_feed)
        for queue in self.queues:
            self.wait_room(queue, **FLAGS["Waiting"])

    def room_status(self, queue):
        return read_status(os.path.join(self.work, queue.replace("-", "\\x2d"), STATUS_FILE))

    def wait_room(self, queue, seconds=LOADED_SECONDS, **wanted):
        wait_for(lambda: (s := self.room_status(queue)) and all(
            s[k] == v for k, v in wanted.items()), seconds, f"{queue}'s file shows {wanted}")

    def questions(self):
        return self.cups.requests("Get-Printer-Attributes")

    def assert_only_its_queue_asked(self, queue, change, seconds):
        """The change at queue reaches its file within seconds, and asks about it alone; the
        other files stay as they were."""
        self.cups.run("cupsdisable", queue)
        self.wait_room(queue, **FLAGS["StopPrinter"])
        time.sleep(0.5)
        others = {q: self.room_status(q) for q in self.queues if q != queue}
        asked = self.questions()
        change()
        self.wait_room(queue, seconds, nextName=b"kim")
        time.sleep(0.5)
        # One question for the change, two should its signals come apart; each queue asked
        # would be four.
        self.assertLessEqual(self.questions() - asked, 2)
        self.assertEqual({q: self.room_status(q) for q in others}, others)


class ARoomOfQueues(RoomTestCase):
    def test_each_queue_its_own_folder_over_one_connection_and_one_subscription(self):
        self.start_room()
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(subprocess.run(["systemd-escape", "--", *self.queues], check=True,
                                               capture_output=True, text=True).stdout.split()))
        self.assertEqual(self.cups.subscriptions(), ["dbus://" if AS_ROOT else "ippget"])
        self.assertLessEqual(self.cups.connections()[0], 1)
        # A file someone else removed is put back, from what the feed last wrote there.
        removed = os.path.join(self.work, self.queues[1].replace("-", "\\x2d"), STATUS_FILE)
        os.remove(removed)
        wait_for(lambda: os.path.exists(removed), TOLD_SECONDS, "the file put back")
        self.assert_only_its_queue_asked(
            self.queues[2], lambda: self.cups.submit("kim", 1, queue=self.queues[2]),
            TOLD_SECONDS if AS_ROOT else TOLD_SECONDS + POLLED_SECONDS)
        self.stop_feed()
        self.assertEqual(self.feed.returncode, -signal.SIGTERM)
        self.assertEqual(self.cups.subscriptions(), [])

    @unittest.skipUnless(AS_ROOT, "skipped: cupsd's notifier reaches a private bus only as root")
    def test_killed_and_started_again_it_is_told_again(self):
        self.start_room()
        self.feed.kill()
        self.feed.wait(timeout=STOP_SECONDS)
        self.start_room()
        # The killed feed's lease lingers until it runs out, beside the new one.
        wait_for(lambda: self.cups.subscriptions() == ["dbus://", "dbus://"], LOADED_SECONDS,
                 "the new subscription")
        self.assert_only_its_queue_asked(
            self.queues[3], lambda: self.cups.submit("kim", 1, queue=self.queues[3]),
            TOLD_SECONDS)
        self.assertFalse([line for line in self.feed_lines() if "asking" in line],
                         self.feed_lines())


class ARoomWithoutABus(RoomTestCase):
    with_bus = False

    def test_queues_are_asked_only_when_an_event_names_them(self):
        self.start_room()
        self.assertEqual(self.cups.subscriptions(), ["ippget"])
        # Idle, the room reads its events each interval and asks no queue.
        asked = self.questions()
        notifications = self.cups.requests("Get-Notifications")
        time.sleep(2)
        self.assertLessEqual(self.questions() - asked, 1)
        self.assertGreaterEqual(self.cups.requests("Get-Notifications") - notifications, 3)
        jobs = []
        self.assert_only_its_queue_asked(
            self.queues[1], lambda: jobs.append(self.cups.submit("kim", 1, queue=self.queues[1])),
            POLLED_SECONDS)
        # A waiting job's cancel, which only the scheduler's own events tell of.
        self.cups.run("cancel", str(jobs[0]))
        self.wait_room(self.queues[1], POLLED_SECONDS, nextName=b"-")


class FeedsOfTheirOwn(RoomTestCase):
    def test_a_feed_for_each_queue_holds_one_connection_between_questions(self):
        # Each feed keeps its connection open, so that it sees the scheduler go the moment it
        # does; cupsd serves 100 clients at once by default, so many queues take one room, whose
        # queues share one connection.
        for queue in self.queues:
            feed = subprocess.Popen([FEED, "--file", os.path.join(self.work, queue), queue],
                                    env=self.cups.env, stdin=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(lambda f=feed: (f.terminate(), f.wait(timeout=STOP_SECONDS)))
        for queue in self.queues:
            wait_for(lambda: read_status(os.path.join(self.work, queue)), LOADED_SECONDS,
                     f"{queue}'s file")
        wait_for(lambda: self.cups.connections()[0] == len(self.queues), LOADED_SECONDS,
                 "one connection a feed")
        time.sleep(1)
        self.assertEqual(self.cups.connections()[0], len(self.queues))


if __name__ == "__main__":
    unittest.main()
