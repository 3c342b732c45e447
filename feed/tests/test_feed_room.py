"""One ScreenFeed for many queues of a private CUPS scheduler (--folders): each queue's file in
a folder of its own, over one connection and one subscription, each queue asked only when a
signal or an event names it; with the private system bus and without one. The scheduler
stopped and started under a room and under a lone feed, the room's threads, and a room of a
thousand queues."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
from feed_kit import (AS_ROOT, FEED, JOB_SECONDS, LOADED_SECONDS, STOP_SECONDS,  # noqa: E402
                      TOLD_SECONDS, BusFeedTestCase, as_nobody, holds, read_status, shown,
                      wait_printing)
from private_cups import wait_for  # noqa: E402
from private_printer import PrivatePrinter, ippeveprinter  # noqa: E402
from screen_model import STATUS_FILE  # noqa: E402

QUEUES = 4
# Without a bus the room's events are read each interval; the rest is a loaded test machine.
POLLED_SECONDS = 1.5
# The scheduler gone, or back, is in every file within this long: the feed asks again at most
# 1.5 s after a question failed, and the answers take milliseconds.
SCHEDULER_SECONDS = 2.0
# The loop, and the thread that keeps the deadlines of its connection to the scheduler.
ROOM_THREADS = 2
# What a queue at an IPP printer adds: the printer asked on a thread of its own, and the
# deadlines of that connection.
PRINTER_THREADS = 2
# More than the 250 queues a feed once took, at one scheduler.
MANY_QUEUES = 1000
# A room refused a subscription, large enough that asking every queue each interval shows.
REFUSED_QUEUES = 96
# Each of the many queues is asked once at the start, two questions each.
MANY_SECONDS = 10.0
# The panel's unit, whose command finds the folder of the printer it shows.
PANEL_UNIT = os.path.join(HERE, "..", "..", "packaging", "screeninterface@.service")
# How long the panel's command is given to find its folder, which it waits for until it exists.
PANEL_LOOK_SECONDS = 0.2
# 72 bytes, which CUPS takes for a queue's name, 288 as systemd-escape writes them: more than
# the 255 bytes of a file name.
LONG_QUEUE = "가나다라마바사아자차카타파하거너더러머버서어저처"


def escaped(queue):
    """The queue's name as systemd-escape writes it."""
    return subprocess.run(["systemd-escape", "--", queue], check=True, capture_output=True,
                          text=True).stdout.strip()


def panel_command(folders):
    """The panel's unit's shell command as systemd hands it to /bin/sh, with folders for
    /run/screenfeed: its lines joined, its %% and $$ made % and $ and its instance tty9."""
    with open(PANEL_UNIT) as f:
        text = f.read().replace("\\\n", " ")
    line = next(line for line in text.splitlines() if line.startswith("ExecStart="))
    command = line.removeprefix("ExecStart=/bin/sh -c '").removesuffix("'")
    command = command.replace("%%", "%").replace("%i", "tty9").replace("$$", "$")
    return command.replace("/run/screenfeed/", folders + "/")


class RoomTestCase(BusFeedTestCase):
    """The scheduler's queue and three more, one feed writing a folder for each."""

    def setUp(self):
        super().setUp()
        # One name that systemd-escape writes otherwise, as the panel's unit looks for it.
        self.queues = [self.queue] + [self.cups.add_queue(f"room-{i}") for i in range(1, QUEUES)]

    def start_room(self, seconds=LOADED_SECONDS, shown=None):
        """Starts the feed of the room; the file of every queue shown (each queue's by default)
        shows Waiting within seconds of its start."""
        open(os.path.join(self.cups.root, "feed.err"), "w").close()
        self.feed_err = open(os.path.join(self.cups.root, "feed.err"), "a+")
        self.addCleanup(self.feed_err.close)
        self.feed = subprocess.Popen(self.feed_command("--folders", self.work, *self.queues),
                                     env=self.cups.env, stdin=subprocess.DEVNULL,
                                     stderr=self.feed_err, start_new_session=True)
        self.addCleanup(self.stop_feed)
        self.wait_files({queue: (lambda q=queue: self.room_status(q)) for queue in self.queues},
                        {queue: dict(state="Waiting") for queue in shown or self.queues}, seconds)

    def room_status(self, queue):
        return read_status(self.room_path(queue))

    def room_path(self, queue):
        return os.path.join(self.work, queue.replace("-", "\\x2d"), STATUS_FILE)

    def wait_files(self, files, wanted, seconds):
        """Waits until the file of each queue wanted (files: a queue's name to its file's
        reader) holds the values wanted of it, all within one span of seconds; fails naming
        those that do not and the feed's end."""
        def behind():
            return [queue for queue, values in wanted.items()
                    if not holds(files[queue](), values)]

        try:
            wait_for(lambda: not behind(), seconds, "every file")
        except AssertionError:
            late = behind()
            self.fail(f"after {seconds} s, {len(late)} of {len(wanted)} files not as wanted, "
                      f"{late[0]}'s {shown(files[late[0]]())} not {wanted[late[0]]}; the feed "
                      f"{'runs' if self.feed.poll() is None else f'ended {self.feed.poll()}'}, "
                      f"said {self.feed_lines()[-3:]}")

    def wait_room(self, queue, seconds=LOADED_SECONDS, **wanted):
        wait_for(lambda: holds(self.room_status(queue), wanted), seconds,
                 f"{queue}'s file shows {wanted}")

    def questions(self):
        return self.cups.requests("Get-Printer-Attributes")

    def assert_only_its_queue_asked(self, queue, change, seconds):
        """The change at queue reaches its file within seconds, and asks about it alone; the
        other files stay as they were."""
        self.cups.run("cupsdisable", queue)
        self.wait_room(queue, state="StopPrinter")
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
        self.assertEqual(self.cups.subscriptions(), ["dbus://"])
        self.assertLessEqual(self.cups.connections()[0], 1)
        # A file someone else removed is put back, from what the feed last wrote there.
        removed = self.room_path(self.queues[1])
        os.remove(removed)
        wait_for(lambda: os.path.exists(removed), TOLD_SECONDS, "the file put back")
        self.assert_only_its_queue_asked(
            self.queues[2], lambda: self.cups.submit("kim", 1, queue=self.queues[2]),
            TOLD_SECONDS)
        self.stop_feed()
        self.assertEqual(self.feed.returncode, -signal.SIGTERM)
        self.assertEqual(self.cups.subscriptions(), [])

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
        # Never more held at once, over a while of idle feeds.
        most = 0
        for _ in range(20):
            time.sleep(0.05)
            most = max(most, self.cups.connections()[0])
        self.assertLessEqual(most, len(self.queues))
        wait_for(lambda: self.cups.connections()[0] == len(self.queues), LOADED_SECONDS,
                 "one connection a feed, after the while")


class TheSchedulerGone(RoomTestCase):
    """cupsd stopped and started again under the room: every panel says StopPrinter, with the
    paper and ink it had, and one line says the scheduler does not answer, however many queues
    it holds; once it answers, each panel is as it was and one line says so. Told by the bus,
    idle and with a job printing."""

    lone = False
    episodes = ("idle", "printing")
    # The feed's subscription at cupsd once it is back.
    subscription = "dbus://"
    # A change after it reaches its file as before the scheduler went.
    change_seconds = TOLD_SECONDS

    def start_watching(self):
        """Starts the feed; gives each queue it follows and how its file is read."""
        if self.lone:
            self.start_feed()
            self.wait_status(state="Waiting")
            return {self.queue: self.status}
        self.start_room()
        return {queue: (lambda q=queue: self.room_status(q)) for queue in self.queues}

    def test_every_panel_says_so_and_one_line_for_the_scheduler(self):
        # The first queue's ink as its last job left it, so that an ink kept shows as one.
        self.cups.set_control("ink", 42)
        self.cups.submit("kim", 1)
        wait_for(lambda: self.cups.job_states().strip() == "", LOADED_SECONDS, "the job done")
        files = self.start_watching()
        self.assertEqual(files[self.queue]()["inkAmount"], 42)
        for episode in self.episodes:
            with self.subTest(episode=episode):
                if episode == "printing":
                    self.cups.set_control("hold")
                    job = self.cups.submit("lee", 1, queue=self.queues[1])
                    # With the ink its backend reports as the job starts, which reaches the
                    # file a moment after the job does.
                    self.wait_files(files, {self.queues[1]: dict(userName=b"lee", inkAmount=42,
                                                                 state="Printing")},
                                    LOADED_SECONDS)
                before = {queue: read() for queue, read in files.items()}
                said = len(self.feed_lines())
                self.cups.stop()
                try:
                    self.wait_files(files, {queue: dict(userName=b"-",
                                                        paperAmount=s["paperAmount"],
                                                        inkAmount=s["inkAmount"],
                                                        state="StopPrinter")
                                            for queue, s in before.items()}, SCHEDULER_SECONDS)
                    # Many questions fail while it is down, one line for all of them.
                    time.sleep(1)
                    lines = self.feed_lines()[said:]
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn("does not answer", lines[0])
                    self.assertIn("scheduler", lines[0])
                    self.assertEqual([q for q in self.queues if q in lines[0]], [], lines[0])
                finally:
                    # Back for the next episode, whatever this one showed.
                    self.cups.start()
                # The test bed's start returns once cupsd takes connections; it answers a
                # moment later (it loads its queues), which a loaded machine can make long: the
                # feed's span runs from cupsd's first answer.
                wait_for(lambda: self.cups.run("lpstat", "-p", *self.queues,
                                               check=False).returncode == 0,
                         LOADED_SECONDS, "the scheduler answering")
                if episode == "printing":
                    # The job its stop ended starts again once its backend from before has gone.
                    wait_printing(self.cups, self.queues[1], job, LOADED_SECONDS)
                self.wait_files(files, before, SCHEDULER_SECONDS)
                time.sleep(0.5)
                lines = self.feed_lines()[said:]
                self.assertEqual(len(lines), 2, lines)
                self.assertIn("answers again", lines[1])
                self.assertEqual([q for q in self.queues if q in lines[1]], [], lines[1])
        # Followed again as before: one subscription, and a change in its file at once.
        wait_for(lambda: self.cups.subscriptions() == [self.subscription], TOLD_SECONDS,
                 f"one {self.subscription} subscription")
        self.cups.set_control("hold")
        self.cups.submit("erin", 1)
        self.wait_files(files, {self.queue: dict(userName=b"erin", state="Printing")},
                        self.change_seconds)
        self.assertIsNone(self.feed.poll())


class TheSchedulerGoneWithoutABus(TheSchedulerGone):
    with_bus = False
    subscription = "ippget"
    change_seconds = POLLED_SECONDS


class TheSchedulerGoneUnderALoneQueue(TheSchedulerGone):
    # A feed of one queue, told by the bus, says the same of its scheduler as a room does.
    lone = True
    episodes = ("idle",)
    subscription = "dbus://"
    change_seconds = TOLD_SECONDS


@unittest.skipUnless(AS_ROOT, "skipped: the feed runs as nobody, which needs root")
class TheSchedulerGoneAsAUser(TheSchedulerGone):
    # An ordinary user's room and lone feed, told by the bus and without one, say the same.
    as_user = True


@unittest.skipUnless(AS_ROOT, "skipped: the feed runs as nobody, which needs root")
class TheSchedulerGoneAsAUserWithoutABus(TheSchedulerGoneWithoutABus):
    as_user = True


@unittest.skipUnless(AS_ROOT, "skipped: the feed runs as nobody, which needs root")
class TheSchedulerGoneUnderALoneQueueAsAUser(TheSchedulerGoneUnderALoneQueue):
    as_user = True


def threads(pid):
    """How many threads the process runs, from /proc."""
    return len(os.listdir(f"/proc/{pid}/task"))


class ThreadsOfARoom(RoomTestCase):
    """A queue is asked on the room's loop; only a printer behind one has threads of its own."""

    def most_threads(self, seconds=1.0):
        """The most threads the feed ran at any look over seconds, looked at every 10 ms, while
        a job goes through one of its queues."""
        self.cups.submit("kim", 1, queue=self.queues[1])
        most, end = 0, time.monotonic() + seconds
        while time.monotonic() < end:
            most = max(most, threads(self.feed.pid))
            time.sleep(0.01)
        return most

    def test_a_raw_queue_has_no_thread_of_its_own(self):
        self.start_room()
        self.assertLessEqual(self.most_threads(), ROOM_THREADS)

    @unittest.skipUnless(ippeveprinter(), "skipped: ippeveprinter is missing (Debian package "
                         "cups-ipp-utils)")
    def test_a_queue_at_an_ipp_printer_adds_threads_for_that_printer_alone(self):
        printer = PrivatePrinter(bus=self.bus).start()
        self.addCleanup(printer.remove)
        self.queues.append(self.cups.add_queue("office", device=printer.uri, model="everywhere"))
        self.start_room(JOB_SECONDS)
        # The printer's own trays on its panel: it has been asked.
        self.wait_room("office", JOB_SECONDS, paperAmount=100)
        self.assertLessEqual(self.most_threads(), ROOM_THREADS + PRINTER_THREADS)


class TheRoomsFolders(RoomTestCase):
    """Each queue's folder, found where the panel's unit looks, and one bad folder never the
    whole room."""

    def setUp(self):
        super().setUp()
        self.panels = {}
        self.tools = tempfile.mkdtemp(prefix="feed-panel-")
        self.addCleanup(shutil.rmtree, self.tools, ignore_errors=True)
        # luit, which the panel's command runs in the folder it found, says where it is.
        with open(os.path.join(self.tools, "luit"), "w") as f:
            f.write('#!/bin/sh\nprintf "in %s\\n" "$PWD"\n')
        os.chmod(os.path.join(self.tools, "luit"), 0o755)

    def panel_folder(self, printer):
        """The folder that the panel's unit for printer goes into, once it is there; None while
        the command waits for it."""
        panel = subprocess.Popen(["/bin/sh", "-c", panel_command(self.work)],
                                 env={"PATH": self.tools + ":/usr/bin:/bin", "PRINTER": printer},
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 start_new_session=True)
        try:
            out, _ = panel.communicate(timeout=PANEL_LOOK_SECONDS)
        except subprocess.TimeoutExpired:
            # Its sleep too, between two looks at the folder.
            os.killpg(panel.pid, signal.SIGKILL)
            panel.communicate()
            return None
        return next(line[3:] for line in out.splitlines() if line.startswith("in "))

    def room_path(self, queue):
        if queue not in self.panels and (folder := self.panel_folder(queue)):
            self.panels[queue] = folder
        return os.path.join(self.panels.get(queue, os.path.join(self.work, "not-yet")),
                            STATUS_FILE)

    def lines_about(self, text):
        return [line for line in self.feed_lines() if text in line]

    def test_a_queue_too_long_for_a_folder_is_said_once_and_every_queue_runs(self):
        self.queues.append(self.cups.add_queue(LONG_QUEUE))
        self.start_room()
        whole = escaped(LONG_QUEUE)
        folder = os.path.basename(self.panels[LONG_QUEUE])
        self.assertEqual(len(whole), 288)
        self.assertLessEqual(len(folder.encode()), 255)
        self.assertTrue(whole.startswith(folder.split("~")[0]), folder)
        # Followed as any queue is.
        self.cups.run("cupsdisable", LONG_QUEUE)
        self.wait_room(LONG_QUEUE, state="StopPrinter")
        said = self.lines_about(LONG_QUEUE)
        self.assertEqual(len(said), 1, self.feed_lines())
        self.assertIn(folder, said[0])
        self.assertIsNone(self.feed.poll())

    @unittest.skipUnless(AS_ROOT, "skipped: nobody puts things in the room's folder, which "
                         "needs root")
    def test_what_another_user_puts_in_place_of_a_folder_is_refused_and_never_written(self):
        # Sticky, as /tmp is: anyone may add a name, none may rename or remove the feed's.
        os.chmod(self.work, 0o1777)
        target = tempfile.mkdtemp(prefix="feed-target-")
        self.addCleanup(shutil.rmtree, target, ignore_errors=True)
        shutil.chown(target, "nobody", "nogroup")
        linked, owned = self.queues[1], self.queues[2]
        planted = {linked: ("ln", "-s", target), owned: ("mkdir",)}
        folders = {queue: os.path.join(self.work, escaped(queue)) for queue in planted}
        for queue, command in planted.items():
            subprocess.run(as_nobody([*command, folders[queue]]), check=True)
        self.start_room(shown=[q for q in self.queues if q not in planted])
        self.cups.submit("kim", 1, queue=linked)
        self.cups.submit("lee", 1, queue=owned)
        time.sleep(1)
        for queue, why in ((linked, "is a symbolic link"), (owned, "not the feed's own folder")):
            with self.subTest(queue=queue):
                said = self.lines_about(folders[queue])
                self.assertEqual(len(said), 1, self.feed_lines())
                self.assertIn(why, said[0])
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(os.listdir(folders[owned]), [])
        self.assertEqual(os.readlink(folders[linked]), target)
        self.assertIsNone(self.feed.poll())


class TheRoomsFolderAtTheStart(unittest.TestCase):
    """The room's folder as the feed starts: made when missing, and refused, with one line as a
    bad argument is, when another user could put a link in place of a queue's folder."""

    def run_feed(self, folders):
        # No scheduler to ask: a feed that started says it does not answer, and runs on.
        env = dict(os.environ, CUPS_SERVER=os.path.join(os.path.dirname(folders), "no-cupsd"))
        return subprocess.Popen([FEED, "--folders", folders, "office", "lab-2"], env=env,
                                stderr=subprocess.PIPE, text=True)

    def test_a_missing_folder_is_made_and_one_whose_parent_is_missing_ends_it(self):
        parent = tempfile.mkdtemp(prefix="feed-folders-")
        self.addCleanup(shutil.rmtree, parent, ignore_errors=True)
        folders = os.path.join(parent, "panels")
        feed = self.run_feed(folders)
        try:
            wait_for(lambda: os.path.isdir(os.path.join(folders, "office")), STOP_SECONDS,
                     "the queue's folder")
            self.assertIsNone(feed.poll())
        finally:
            feed.terminate()
            feed.communicate(timeout=STOP_SECONDS)
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(folders).st_mode & 0o7777, 0o755 & ~mask)
        self.assertEqual(os.stat(folders).st_uid, os.geteuid())

        deeper = os.path.join(parent, "no-such", "panels")
        feed = self.run_feed(deeper)
        try:
            _, err = feed.communicate(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            feed.kill()
            self.fail(f"still running after {STOP_SECONDS} s: {feed.communicate()[1]}")
        self.assertEqual(feed.returncode, 1, err)
        self.assertEqual(err.splitlines(), [f"ScreenFeed: cannot open {deeper}: "
                                            "No such file or directory"])

    def test_refused_with_one_line_and_nothing_made(self):
        cases = [("written by all", 0o777, None), ("written by its group", 0o775, None)]
        if AS_ROOT:
            cases.append(("sticky but another user's", 0o1777, "nobody"))
        for what, mode, owner in cases:
            with self.subTest(what):
                folders = tempfile.mkdtemp(prefix="feed-folders-")
                self.addCleanup(shutil.rmtree, folders, ignore_errors=True)
                os.chmod(folders, mode)
                if owner:
                    shutil.chown(folders, owner)
                # No scheduler to ask: a feed that started would say it does not answer.
                env = dict(os.environ, CUPS_SERVER=os.path.join(folders, "no-cupsd"))
                try:
                    run = subprocess.run([FEED, "--folders", folders, "office", "lab-2"], env=env,
                                         capture_output=True, text=True, timeout=STOP_SECONDS)
                except subprocess.TimeoutExpired as running:
                    self.fail(f"still running after {STOP_SECONDS} s: {running.stderr}")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(folders, run.stderr)
                self.assertEqual(os.listdir(folders), [])


class ManyQueues(RoomTestCase):
    """A thousand queues at one scheduler, each file written, each queue's change its own."""

    def test_a_thousand_queues_at_one_scheduler(self):
        self.queues += self.cups.add_queues([f"room-{i}" for i in range(QUEUES, MANY_QUEUES)])
        self.start_room(MANY_SECONDS)
        last = self.queues[-1]
        others = {queue: os.stat(self.room_path(queue)).st_ino for queue in self.queues[:-1]}
        shown = {queue: self.room_status(queue) for queue in others}
        self.cups.set_control("hold")
        self.cups.submit("kim", 1, queue=last)
        self.wait_room(last, TOLD_SECONDS if AS_ROOT else TOLD_SECONDS + POLLED_SECONDS,
                       userName=b"kim", state="Printing")
        time.sleep(0.5)
        self.assertEqual({q: self.room_status(q) for q in others}, shown)
        self.assertEqual({q: os.stat(self.room_path(q)).st_ino for q in others}, others,
                         "another queue's file written again")
        # Why their printers are not asked, the same for all, in one line.
        self.feed_err.seek(0)
        said = [line for line in self.feed_err.read().splitlines() if "not asked" in line]
        self.assertEqual(said, [
            f"ScreenFeed: the printers behind {MANY_QUEUES} queues ({', '.join(self.queues[:3])}, "
            f"and {MANY_QUEUES - 3} more) are not asked, each for the same reason: its device "
            "testbackend:// does not speak IPP"])


class ARoomRefusedASubscription(RoomTestCase):
    """Another client holds every subscription cupsd allows: the room looks at all its queues
    once an interval in their stead, and asks a queue only when that look says it changed."""

    max_subscriptions = 2
    # The feed's own questions, as the access log names them.
    OPERATIONS = ("Get-Printer-Attributes", "Get-Jobs", "CUPS-Get-Printers",
                  "Get-Notifications", "Create-Printer-Subscriptions")
    # Every interval a look of two requests; a queue asked every interval would be hundreds.
    IDLE_REQUESTS_A_SECOND = 10

    def setUp(self):
        super().setUp()
        self.queues += self.cups.add_queues([f"refused-{i}" for i in range(REFUSED_QUEUES)])
        for _ in range(self.max_subscriptions):
            self.cups.take_the_subscription()

    def requests(self):
        return sum(self.cups.requests(operation) for operation in self.OPERATIONS)

    def test_a_look_an_interval_and_a_question_a_change(self):
        self.start_room()
        self.wait_line("refused the feed a subscription", LOADED_SECONDS)
        time.sleep(1)
        before, started = self.requests(), time.monotonic()
        time.sleep(2)
        rate = (self.requests() - before) / (time.monotonic() - started)
        self.assertLessEqual(rate, self.IDLE_REQUESTS_A_SECOND, f"{rate:.0f} requests a second")
        # A job queued at a stopped queue, which only the look at the jobs tells of.
        self.assert_only_its_queue_asked(self.queues[-1], lambda: self.cups.submit(
            "kim", 1, queue=self.queues[-1]), POLLED_SECONDS)


if __name__ == "__main__":
    unittest.main()
