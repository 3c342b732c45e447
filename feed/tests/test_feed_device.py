"""ScreenFeed through a driverless CUPS queue on a real IPP Everywhere printer, ippeveprinter:
the printer's trays, toner, pages and state on the panel, the printer switched off and on, as
root and as an ordinary user; and queues whose printer is not asked."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
from feed_kit import (FEED, JOB_SECONDS, STOP_SECONDS, WatchedFeed, as_nobody,  # noqa: E402
                      holds, read_status, shown, wait_printing)
from misbehaving_printer import Behaviour, MisbehavingPrinter  # noqa: E402
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, free_port, printer_attribute, wait_for  # noqa: E402
from private_mdns import PrivateMdns, mdns_missing  # noqa: E402
from private_printer import PrivatePrinter, ippeveprinter  # noqa: E402
from screen_model import STATUS_FILE  # noqa: E402

# Idle, the printer is asked every 2 s; the rest is a loaded machine's.
IDLE_SECONDS = 4.0
# A single record of a driverless queue waits for its printer's first answer, a few hundredths
# of a second; the rest is a loaded test machine.
ONCE_SECONDS = 1.0
# A change while printing reaches the file within the feed's interval and one question.
BUSY_SECONDS = 2.0
# A change at the queue, whatever the printer behind it does: the feed's interval and a question,
# with a loaded machine's margin.
QUEUE_SECONDS = 1.5
# A dnssd:// printer is looked for every 2 s while it does not resolve, libcups's resolver hands
# over its results in steps of 2 s, and the printer is asked once found; the rest is a loaded
# machine's.
RESOLVED_SECONDS = 6.0
# libcups's resolver, with Avahi, waits for the responder to give up on a name (5 s) in steps of
# 2 s; the rest is a loaded machine's.
RESOLVER_SECONDS = 9.0


def tools_missing():
    sbin = "/usr/sbin:/usr/bin:/sbin:/bin"
    missing = [tool for tool in ("cupsd", "dbus-daemon")
               if not shutil.which(tool, path=sbin)]
    return missing + ([] if ippeveprinter() else ["ippeveprinter"])


def printer_state(uri):
    """The printer's own printer-state, as a keyword, or None when it does not answer."""
    return printer_attribute(uri, "printer-state")


@unittest.skipIf(tools_missing(), f"skipped: {' '.join(tools_missing())} missing (Debian "
                 "packages cups-daemon, dbus-daemon, cups-ipp-utils)")
class DeviceTestCase(WatchedFeed, unittest.TestCase):
    """A private bus, ippeveprinter on it, a private scheduler with a driverless queue on the
    printer, and the feed writing into a scratch folder, as root or as nobody."""

    as_user = False

    def setUp(self):
        if not FEED or not os.access(FEED, os.X_OK):
            self.fail("SCREEN_FEED must name the built ScreenFeed")
        self.bus = PrivateBus().start()
        self.addCleanup(self.bus.remove)
        self.printer = PrivatePrinter(bus=self.bus).start()
        self.addCleanup(self.printer.remove)
        self.cups = PrivateCups(bus=self.bus).start()
        self.addCleanup(self.cups.remove)
        self.work = tempfile.mkdtemp(prefix="feed-device-")
        os.chmod(self.work, 0o777)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.status_path = os.path.join(self.work, STATUS_FILE)
        self.feed = None

    def add_queue(self, device=None):
        return self.cups.add_queue("office", device=device or self.printer.uri,
                                   model="everywhere" if device is None else "raw")

    def start_feed(self, queue, status_path=None):
        """Starts a feed of the queue, into the test's status file unless told another; the
        first feed's standard error is the one feed_lines reads."""
        err = os.path.join(self.work, "feed.err" if status_path is None else
                           os.path.basename(status_path) + ".err")
        # Appending, since the feed shares the file's offset with the reads here.
        open(err, "w").close()
        feed_err = open(err, "a+")
        self.addCleanup(feed_err.close)
        command = [FEED, "--file", status_path or self.status_path, queue]
        if self.as_user:
            command = as_nobody(command)
        feed = subprocess.Popen(command, cwd=self.work, env=self.cups.env,
                                stdin=subprocess.DEVNULL, stderr=feed_err)
        self.addCleanup(self.stop_feed, feed)
        if status_path is None:
            self.feed, self.feed_err = feed, feed_err
        return feed


class ThroughTheQueue(DeviceTestCase):
    def start_idle(self):
        """The driverless queue, its feed, and the idle printer shown; gives the queue."""
        queue = self.add_queue()
        self.start_feed(queue)
        self.shows("idle", JOB_SECONDS, "Waiting", paperAmount=100, inkAmount=75, userName=b"-")
        return queue

    def test_each_state_of_the_printing_printer_shows_through_its_queue(self):
        queue = self.start_idle()
        self.printer.set_control("page-seconds", 0.2)
        self.printer.set_control("hold-after", 1)
        job = self.cups.submit("kim", 3, queue=queue)
        self.shows("printing page 1 of 3", JOB_SECONDS, "Printing", userName=b"kim",
                   userDone=1, userTotal=3)
        self.printer.set_trays(main=0)
        self.shows("tray emptied while printing", BUSY_SECONDS, "Recharging", paperAmount=0)
        self.printer.set_trays(main=80)
        self.shows("tray refilled while printing", BUSY_SECONDS, "Printing", paperAmount=80)
        self.printer.set_supplies(toner=0)
        self.shows("toner empty while printing", BUSY_SECONDS, "Recharging", inkAmount=0)
        self.printer.set_supplies(toner=60)
        self.shows("toner replaced while printing", BUSY_SECONDS, "Printing", inkAmount=60)
        self.cups.run("cupsdisable", queue)
        self.shows("the queue stopped", BUSY_SECONDS, "StopPrinter")
        self.cups.run("cupsenable", queue)
        # The scheduler starts the job again once the backend it stopped has gone.
        wait_printing(self.cups, queue, job)
        self.shows("the queue started", BUSY_SECONDS, "Printing", userName=b"kim")
        # The job the printer had goes on to its end; the queue's is cancelled.
        self.printer.clear_control("hold-after")
        self.cups.run("cancel", "-a", queue)
        self.shows("nothing printing", JOB_SECONDS, "Waiting", userName=b"-")
        # The printer refuses a job while it still stops the other, and the backend tries again
        # only seconds later.
        wait_for(lambda: printer_state(self.printer.uri) == "idle", JOB_SECONDS, "the printer idle")
        self.printer.set_control("page-seconds", 0.5)
        self.cups.submit("lee", 2, queue=queue)
        self.shows("a job printing at the printer", JOB_SECONDS, "Printing", userName=b"lee",
                   userTotal=2)
        self.shows("a job done at the printer", JOB_SECONDS, "Waiting", userName=b"-",
                   userDone=0)
        self.assertEqual(self.feed_lines(), [])

    def test_the_trays_of_the_idle_printer_show_through_its_queue(self):
        self.start_idle()
        self.printer.set_trays(main=0)
        self.shows("tray empty while idle", IDLE_SECONDS, "Waiting", paperAmount=0)
        self.printer.set_trays(main=250)
        self.shows("tray refilled while idle", IDLE_SECONDS, "Waiting", paperAmount=250)
        self.assertEqual(self.feed_lines(), [])

    def test_the_printer_switched_off_and_on_shows_through_its_queue(self):
        queue = self.start_idle()
        self.printer.set_trays(main=250)
        self.printer.set_supplies(toner=60)
        self.shows("tray and toner changed while idle", IDLE_SECONDS, "Waiting",
                   paperAmount=250, inkAmount=60)
        self.printer.stop()
        self.shows("printer killed", IDLE_SECONDS, "StopPrinter", paperAmount=250, inkAmount=60)
        self.cups.submit("erin", 2, queue=queue)
        self.shows("printer off, then a job sent", IDLE_SECONDS, "StopPrinter",
                   userName=b"erin", paperAmount=250, inkAmount=60)
        self.printer.start()
        self.shows("printer started again", JOB_SECONDS, "Waiting", paperAmount=250,
                   userName=b"-")
        lines = self.feed_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("the printer behind office", lines[0])
        self.assertIn("does not answer", lines[0])
        self.assertIn("answers again", lines[1])

    def test_a_cancelled_job_never_shows_as_printing_for_no_one(self):
        queue = self.add_queue()
        self.start_feed(queue)
        self.shows("idle", JOB_SECONDS, "Waiting")
        self.printer.set_control("page-seconds", 0.3)
        self.cups.submit("kim", 10, queue=queue)
        self.shows("printing", JOB_SECONDS, "Printing", userName=b"kim")
        self.cups.run("cancel", "-a", queue)
        # The printer goes on with the job's pages before it stops; every sample until it is
        # idle, and for a second after, shows no job printing without its user.
        samples, states, idle_at = [], [], None
        end = time.monotonic() + JOB_SECONDS
        while time.monotonic() < end and (idle_at is None or time.monotonic() < idle_at + 1):
            samples.append(self.status())
            states.append(printer_state(self.printer.uri))
            if states[-1] == "idle" and idle_at is None:
                idle_at = time.monotonic()
            time.sleep(0.05)
        self.assertIn("processing", states, "the printer stopped the job at once")
        self.assertIsNotNone(idle_at, f"the printer never idle: {states[-3:]}")
        nobody = [s for s in samples if s and s["printing"] and s["userName"] == b"-"]
        self.assertEqual(nobody, [], f"{len(nobody)} of {len(samples)} samples")
        self.shows("the job stopped", BUSY_SECONDS, "Waiting", userName=b"-")


    def test_once_writes_as_soon_as_the_printer_answers(self):
        queue = self.add_queue()
        started = time.monotonic()
        once = self.cups.run(FEED, "--once", "--file", self.status_path, queue, check=False,
                             timeout=STOP_SECONDS * 2)
        took = time.monotonic() - started
        self.assertEqual((once.returncode, once.stderr), (0, ""))
        self.assertLessEqual(took, ONCE_SECONDS, f"--once took {took:.2f} s")
        # The printer's own paper and ink, which the queue does not know.
        self.assertEqual((self.status()["paperAmount"], self.status()["inkAmount"]), (100, 75))


class ThroughTheQueueAsAUser(ThroughTheQueue):
    as_user = True


class TwoQueuesOnOnePrinter(DeviceTestCase):
    """Two driverless queues of one scheduler on one printer, a job to each from the same user
    with the same name: each panel shows its own queue's job and pages."""

    def start_both(self):
        """Both queues, a feed of each, both idle, and a watcher of the right panel; gives the
        queues and the right panel's records as they come (the watcher looks every 20 ms)."""
        left = self.cups.add_queue("left", device=self.printer.uri, model="everywhere")
        right = self.cups.add_queue("right", device=self.printer.uri, model="everywhere")
        self.right_path = os.path.join(self.work, "right.txt")
        self.start_feed(left)
        self.start_feed(right, self.right_path)
        self.shows("left idle", JOB_SECONDS, "Waiting", paperAmount=100)
        wait_for(lambda: (s := read_status(self.right_path)) and s["paperAmount"] == 100,
                 JOB_SECONDS, "right idle")
        self.seen = []
        watching = threading.Event()

        def watch():
            while not watching.wait(0.02):
                status = read_status(self.right_path)
                if status and status not in self.seen:
                    self.seen.append(status)

        watcher = threading.Thread(target=watch)
        watcher.start()
        self.addCleanup(watcher.join)
        self.addCleanup(watching.set)
        return left, right

    def right_shows(self, row, seconds=JOB_SECONDS, **wanted):
        try:
            wait_for(lambda: holds(read_status(self.right_path), wanted), seconds, row)
        except AssertionError:
            self.fail(f"{row}: {shown(read_status(self.right_path))}, not {wanted}; on the way: "
                      f"{self.seen}")

    def assert_never_the_left_pages(self):
        self.assertEqual([s for s in self.seen if s["userTotal"] == 3], [],
                         "the right panel showed the left job's pages")

    def test_a_job_queued_behind_the_other_queues_shows_as_its_own(self):
        left, right = self.start_both()
        self.printer.set_control("page-seconds", 0.2)
        self.printer.set_control("hold-after", 1)
        self.cups.submit("kim", 3, queue=left)
        time.sleep(0.3)
        self.cups.submit("kim", 2, queue=right)
        self.shows("the left job at the printer", JOB_SECONDS, "Printing", userName=b"kim",
                   userDone=1, userTotal=3)
        # Still waiting at the scheduler for the printer: the queue's own job, not Waiting.
        self.right_shows("the right job queued behind it", userName=b"kim", userDone=0,
                         userTotal=2, state="Printing")
        self.printer.clear_control("hold-after")
        self.shows("the left job done", JOB_SECONDS, "Waiting", userName=b"-")
        # The right queue's backend found the printer busy and tries again 10 s later (CUPS's
        # ipp backend); the while after the printer went idle is the one to watch.
        time.sleep(BUSY_SECONDS)
        self.right_shows("the right job still queued", userName=b"kim", userDone=0, userTotal=2,
                         state="Printing")
        self.assert_never_the_left_pages()
        first = next(i for i, s in enumerate(self.seen) if s["userTotal"] == 2)
        self.assertEqual([s for s in self.seen[first:] if s["userName"] == b"-"], [],
                         f"the right panel went to Waiting with its job still queued: {self.seen}")

    def test_a_job_after_the_other_queues_shows_its_own_pages(self):
        left, right = self.start_both()
        self.printer.set_control("page-seconds", 0.2)
        self.cups.submit("kim", 3, queue=left)
        self.shows("the left job at the printer", JOB_SECONDS, "Printing", userName=b"kim",
                   userTotal=3)
        self.shows("the left job done", JOB_SECONDS, "Waiting", userName=b"-")
        # The printer holds the left job, done, of the same user and name, and the scheduler
        # may not have heard yet. The right job's pages past the first are the printer's count
        # alone (the scheduler counts one as the backend sends the job).
        self.printer.set_control("hold-after", 2)
        self.cups.submit("kim", 4, queue=right)
        self.right_shows("the right job at the printer", userName=b"kim", userDone=2,
                         userTotal=4)
        self.printer.clear_control("hold-after")
        self.right_shows("the right job done", userName=b"-", state="Waiting")
        self.assert_never_the_left_pages()
        # From its job's first showing to its last page at the printer, never Waiting.
        first = next(i for i, s in enumerate(self.seen) if s["userTotal"] == 4)
        paged = next(i for i, s in enumerate(self.seen)
                     if s["userTotal"] == 4 and s["userDone"] == 2)
        self.assertEqual([s for s in self.seen[first:paged] if s["userName"] == b"-"], [],
                         f"the right panel went to Waiting before its job's pages: {self.seen}")


class TwoQueuesOnOnePrinterAsAUser(TwoQueuesOnOnePrinter):
    as_user = True


class APrinterThatHoldsBack(DeviceTestCase):
    """The printer behind the queue reads each request and never answers, or answers without
    end, or is switched off: the queue's own changes reach the file as fast as without it."""

    def test_the_queue_is_shown_at_once_whatever_its_printer_does(self):
        cases = [("silent", dict(silent=True)), ("endless", dict(endless_headers=0)),
                 ("switched off", None)]
        for name, behaviour in cases:
            with self.subTest(name):
                if behaviour is None:
                    uri = f"ipp://127.0.0.1:{free_port()}/ipp/print"
                else:
                    printer = MisbehavingPrinter(Behaviour(**behaviour)).start()
                    self.addCleanup(printer.stop)
                    uri = printer.uri
                queue = self.cups.add_queue(name.replace(" ", "-"), device=uri, model="raw")
                # Stopped, so that no job of the test reaches the printer.
                self.cups.run("cupsdisable", queue)
                path = os.path.join(self.work, f"{queue}.txt")
                feed = self.start_feed(queue, path)

                def panel(row, state=None, **wanted):
                    wanted.update(dict(state=state) if state else {})
                    try:
                        wait_for(lambda: holds(read_status(path), wanted), QUEUE_SECONDS, row)
                    except AssertionError:
                        self.fail(f"{name}, {row}: {shown(read_status(path))}, not {wanted}")

                panel("the stopped queue", "StopPrinter", nextName=b"-")
                job = self.cups.submit("kim", 2, queue=queue)
                panel("a job queued", nextName=b"kim", nextPapers=2)
                self.cups.run("cupsenable", queue)
                # Its backend now waits for the printer as the feed does, on its own.
                panel("the job started", "StopPrinter", userName=b"kim", nextName=b"-")
                self.cups.run("cancel", str(job))
                panel("the job cancelled", "StopPrinter", userName=b"-")
                self.stop_feed(feed)


class APrinterThatHoldsBackAsAUser(APrinterThatHoldsBack):
    as_user = True


@unittest.skipIf(mdns_missing(), f"skipped: {mdns_missing()}")
class APrinterThatComesLater(DeviceTestCase):
    """A queue on a dnssd:// printer that is not there when the feed starts: StopPrinter, one
    line, and the printer shown once it is published and answers."""

    # Responders of tests side by side see each other's services on loopback: each its own name.
    NAME = f"Feed Test Printer {os.getpid()}"

    def start_unresolved(self):
        """The queue on the printer's dnssd:// name, its feed, and StopPrinter at once."""
        queue = self.cups.add_queue(
            "office", device="dnssd://" + self.NAME.replace(" ", "%20") + "._ipp._tcp.local/",
            model="raw")
        self.start_feed(queue)
        self.shows("not resolved", JOB_SECONDS, "StopPrinter", paperAmount=-1, userName=b"-")

    def test_a_name_the_responder_does_not_know_is_said_once(self):
        self.mdns = PrivateMdns(self.bus).start()
        self.addCleanup(self.mdns.remove)
        self.start_unresolved()
        # libcups's resolver gives up on a name the responder does not know after some 7 s.
        wait_for(lambda: self.feed_lines(), RESOLVER_SECONDS, "a line on standard error")
        self.shows("still not resolved", JOB_SECONDS, "StopPrinter", paperAmount=-1)
        lines = self.feed_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("does not resolve", lines[0])

    def test_a_printer_that_does_not_resolve_is_looked_for_again(self):
        # Without a responder yet, the first look fails at once; the next one, 2 s on, finds
        # the printer the responder has published since.
        self.start_unresolved()
        wait_for(lambda: self.feed_lines(), JOB_SECONDS, "a line on standard error")
        self.mdns = PrivateMdns(self.bus).start()
        self.addCleanup(self.mdns.remove)
        self.mdns.publish(self.NAME, self.printer.port, "ipp/print")
        self.shows("resolved and answering", RESOLVED_SECONDS, "Waiting", paperAmount=100,
                   inkAmount=75)
        self.printer.stop()
        self.shows("switched off", IDLE_SECONDS, "StopPrinter", paperAmount=100, inkAmount=75)
        lines = self.feed_lines()
        self.assertEqual(len(lines), 3, lines)
        self.assertIn("does not resolve", lines[0])
        self.assertIn("answers again", lines[1])
        self.assertIn("does not answer", lines[2])


class APrinterThatComesLaterAsAUser(APrinterThatComesLater):
    as_user = True


class QueuesNotAsked(DeviceTestCase):
    def test_a_queue_on_another_device_shows_the_queue_and_says_why_once(self):
        queue = self.add_queue(device="testbackend:/")
        self.cups.set_control("ink", 42)
        self.cups.submit("kim", 1, queue=queue)
        self.start_feed(queue)
        self.shows("the queue's own values", JOB_SECONDS, "Waiting", paperAmount=-1, inkAmount=42)
        time.sleep(1)
        self.assertEqual(self.feed_lines(), [
            "ScreenFeed: the printer behind office is not asked: its device testbackend:// "
            "does not speak IPP"])

    def test_a_device_uri_with_a_password_never_shows_it(self):
        device = self.printer.uri.replace("ipp://", "ipp://alice:s3cret@")
        queue = self.cups.add_queue("office", device=device, model="everywhere")
        self.start_feed(queue)
        self.shows("asked without the password", JOB_SECONDS, "Waiting", paperAmount=100)
        self.printer.stop()
        self.shows("printer killed", IDLE_SECONDS, "StopPrinter")
        time.sleep(0.5)
        with open(self.status_path, "rb") as f:
            written = f.read()
        said = "\n".join(self.feed_lines())
        self.assertIn(f"localhost:{self.printer.port}/ipp/print", said)
        for secret in ("alice", "s3cret"):
            self.assertNotIn(secret, said)
            self.assertNotIn(secret.encode(), written)


class QueuesNotAskedAsAUser(QueuesNotAsked):
    as_user = True


if __name__ == "__main__":
    unittest.main()
