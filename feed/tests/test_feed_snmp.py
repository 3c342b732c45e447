"""ScreenFeed through a CUPS queue on a socket:// printer that speaks no IPP: the printer's trays,
toner, state and error bits read over SNMP from a real agent (snmpsimd) and shown on the panel,
idle and while the queue prints; the agent stopped and started; another community in CUPS's
snmp.conf; as root and as an ordinary user; answers forged by another sender, a flood of them,
and the request ids they would need."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
from feed_kit import FEED, Screen, WatchedFeed, as_nobody, cpu_seconds  # noqa: E402
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, wait_for  # noqa: E402
from private_snmp import (ASKED, BEFORE, DOWN, ERROR_STATE, PRINTER_STATUS,  # noqa: E402
                          PRINTING, RUNNING, SUPPLY, SUPPLY_CAPACITY, TRAY_LEVEL, Flood,
                          PrivateAgent, agent_broken, forged_answer, port_refused, read_message,
                          snmpsimd)
from screen_model import STATUS_FILE  # noqa: E402

# Idle, the printer is looked at every 2 s; the rest is a loaded machine's.
IDLE_SECONDS = 4.0
# While the queue prints, each interval (0.4 s); the rest is a loaded machine's.
BUSY_SECONDS = 2.0
# A printer that answers nothing is StopPrinter within 5 s; the rest is the feed's next pass.
SILENT_SECONDS = 7.0
# The scheduler needs a moment to start a job's backend; the agent, to start.
JOB_SECONDS = 10.0
# Toner in the agent's units of its 6000 capacity.
TONER_UNITS = 60
# Looks a forgery is sent to while the file is watched, and how long after the last one: a
# forged answer taken would stand in the file until the next look, 2 s later.
WATCHED_LOOKS = 2
WATCH_AFTER_SECONDS = 0.5
# A flood of forged answers to no request from four senders at once, each as fast as it can,
# long enough that its start is a small part of the share of a core measured over it; a
# printer silent through it is asked again within 10 s.
FLOOD_SECONDS = 5
FLOOD_SENDERS = 4
# The least a flood sender is taken to have sent, against a flood that never ran.
FLOOD_LEAST = 10_000
# The feed's share of one core under the flood, at most.
FLOOD_CPU = 0.05
# Request ids kept from the agent's side: enough looks' worth that a count would show.
REQUEST_IDS = 8


def tools_missing():
    sbin = "/usr/sbin:/usr/bin:/sbin:/bin"
    missing = [tool for tool in ("cupsd", "dbus-daemon") if not shutil.which(tool, path=sbin)]
    # The socket backend, the queue's way to the printer, comes with CUPS's own package.
    if not os.path.exists("/usr/lib/cups/backend/socket"):
        missing.append("CUPS's socket backend")
    return missing + ([] if snmpsimd() else ["snmpsimd"])


@unittest.skipIf(tools_missing(), f"skipped: {', '.join(tools_missing())} missing (Debian "
                 "packages cups-daemon, dbus-daemon, cups, snmpsim)")
@unittest.skipIf(port_refused(), f"skipped: {port_refused()}")
@unittest.skipIf(agent_broken(), f"skipped: {agent_broken()}")
class SnmpTestCase(WatchedFeed, unittest.TestCase):
    """A private scheduler with a raw queue on a socket:// printer whose SNMP agent has a
    loopback address of its own, and the feed writing into a scratch folder, as root or as
    nobody."""

    as_user = False
    community = "public"

    def setUp(self):
        if not FEED or not os.access(FEED, os.X_OK):
            self.fail("SCREEN_FEED must name the built ScreenFeed")
        self.agent = PrivateAgent(community=self.community).start()
        self.addCleanup(self.agent.remove)
        self.bus = PrivateBus().start()
        self.addCleanup(self.bus.remove)
        self.cups = PrivateCups(bus=self.bus).start()
        self.addCleanup(self.cups.remove)
        self.queue = self.cups.add_queue("office", device=self.agent.uri)
        self.work = tempfile.mkdtemp(prefix="feed-snmp-")
        os.chmod(self.work, 0o777)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.status_path = os.path.join(self.work, STATUS_FILE)
        self.feed = None

    def write_snmp_conf(self, text):
        """CUPS's snmp.conf in the private scheduler's server root, which the feed is given."""
        with open(os.path.join(self.cups.root, "conf", "snmp.conf"), "w") as f:
            f.write(text)

    def start_feed(self):
        open(os.path.join(self.work, "feed.err"), "w").close()
        self.feed_err = open(os.path.join(self.work, "feed.err"), "a+")
        self.addCleanup(self.feed_err.close)
        command = [FEED, "--file", self.status_path, self.queue]
        if self.as_user:
            command = as_nobody(command)
        env = dict(self.cups.env, CUPS_SERVERROOT=os.path.join(self.cups.root, "conf"))
        self.feed = subprocess.Popen(command, cwd=self.work, env=env,
                                     stdin=subprocess.DEVNULL, stderr=self.feed_err)
        self.addCleanup(self.stop_feed)


class OverSnmp(SnmpTestCase):
    def start_panel(self):
        """Starts the feed and the screen in its folder, and waits for the idle printer: the
        trays' 200 sheets and the unknown by-pass tray's none, the toner at 75 %, the waste
        tank left out. Gives what checks that the panel shows a state."""
        self.start_feed()
        tools = self.work + "-tools"
        os.mkdir(tools)
        self.addCleanup(shutil.rmtree, tools, ignore_errors=True)
        screen = Screen(self.work, tools)
        self.addCleanup(screen.stop)

        def panel_shows(state, *texts):
            try:
                wait_for(lambda: screen.shows(state, *texts), BUSY_SECONDS,
                         f"the panel shows {state}")
            except AssertionError:
                self.fail(f"not {state} {texts}: {screen.panel()!r}; file {self.status()}")

        self.shows("idle", JOB_SECONDS, "Waiting", paperAmount=200, inkAmount=75, userName=b"-")
        panel_shows("Waiting")
        return panel_shows

    def assert_idle_rows(self, rows):
        """Each row's change at the idle printer reaches the file and the panel; and all the
        while the printer is looked at every 2 s, one get-bulk a look."""
        panel_shows = self.start_panel()
        before, started = self.agent.requests(), time.monotonic()
        for row, change, state, values in rows:
            self.agent.set(**change)
            self.shows(f"{row} while idle", IDLE_SECONDS, state, **values)
            panel_shows(state)
        looked = time.monotonic() - started
        self.assertLessEqual(self.agent.requests() - before, looked / 2 + 1,
                             f"requests over {looked:.1f} s")
        self.assertEqual(self.feed_lines(), [])

    # The idle printer is looked at every 2 s, so that each row costs a look: a few rows a test.
    def test_the_paper_of_the_idle_printer_shows_through_its_queue(self):
        self.assert_idle_rows([
            ("tray emptied", dict(trays={1: 0}, errors={"noPaper"}), "Recharging",
             dict(paperAmount=0)),
            ("tray refilled", dict(trays={1: 150}, errors=()), "Waiting", dict(paperAmount=150)),
            ("input tray empty", dict(errors={"inputTrayEmpty"}), "Recharging", {})])

    def test_the_toner_of_the_idle_printer_shows_through_its_queue(self):
        self.assert_idle_rows([
            ("toner out", dict(toner=0, errors={"noToner"}), "Recharging", dict(inkAmount=0)),
            ("toner replaced", dict(toner=6000, errors=()), "Waiting", dict(inkAmount=100)),
            ("offline", dict(errors={"offline"}), "StopPrinter", {})])

    def test_a_door_at_the_idle_printer_shows_through_its_queue(self):
        self.assert_idle_rows([
            ("door open", dict(errors={"doorOpen"}), "StopPrinter", {}),
            ("door closed", dict(errors=()), "Waiting", {})])

    def test_a_jam_at_the_idle_printer_shows_through_its_queue(self):
        self.assert_idle_rows([
            ("jam", dict(errors={"jammed"}), "StopPrinter", {}),
            ("jam cleared", dict(errors=()), "Waiting", {})])

    def test_the_idle_printer_down_shows_through_its_queue(self):
        self.assert_idle_rows([
            ("the device down", dict(device_status=DOWN), "StopPrinter", {}),
            ("the device running", dict(device_status=RUNNING), "Waiting", {})])

    def test_each_state_of_the_printing_printer_shows_through_its_queue(self):
        panel_shows = self.start_panel()
        self.agent.sink.hold.set()
        self.cups.submit("kim", 3, queue=self.queue)
        self.shows("a job printing", JOB_SECONDS, "Printing", userName=b"kim", userTotal=3)
        self.agent.set(printer_status=PRINTING)
        busy = [("tray emptied", dict(trays={1: 0}, errors={"noPaper"}), "Recharging",
                 dict(paperAmount=0)),
                ("tray refilled", dict(trays={1: 80}, errors=()), "Printing",
                 dict(paperAmount=80)),
                ("toner low", dict(toner=TONER_UNITS, errors={"lowToner"}), "Printing",
                 dict(inkAmount=1)),
                ("jam", dict(errors={"jammed"}), "StopPrinter", {}),
                ("jam cleared", dict(errors=()), "Printing", {})]
        for row, change, state, values in busy:
            self.agent.set(**change)
            self.shows(f"{row} while printing", BUSY_SECONDS, state, userName=b"kim", **values)
            panel_shows(state, b"kim")
        self.agent.set(printer_status=3)
        self.agent.sink.hold.clear()
        self.shows("the job done", JOB_SECONDS, "Waiting", userName=b"-")
        self.assertEqual(self.feed_lines(), [])

    def test_the_agent_stopped_and_started_again_shows_through_its_queue(self):
        panel_shows = self.start_panel()
        self.agent.set(trays={1: 80}, toner=TONER_UNITS)
        self.shows("a tray and the toner changed", IDLE_SECONDS, "Waiting", paperAmount=80,
                   inkAmount=1)
        self.agent.stop()
        self.shows("the agent stopped", SILENT_SECONDS, "StopPrinter", paperAmount=80,
                   inkAmount=1)
        panel_shows("StopPrinter")
        self.agent.start()
        # Asked every 2 s, then 4, 8 and 10 while silent: back within the next look's pace.
        self.shows("the agent started again", JOB_SECONDS + 10, "Waiting", paperAmount=80)
        lines = self.feed_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertIn(f"the printer behind office (SNMP at {self.agent.address}) does not "
                      "answer", lines[0])
        self.assertIn("the printer behind office answers again", lines[1])


class OverSnmpAsAUser(OverSnmp):
    as_user = True


class SnmpCommunity(SnmpTestCase):
    community = "s3cret-ink"

    def test_the_community_of_snmp_conf_is_used_and_never_shown(self):
        # CUPS's backends take the first Community line; the agent answers only that one.
        self.write_snmp_conf("# the office's printers\nCommunity s3cret-ink\nCommunity other\n")
        self.start_feed()
        self.shows("asked with snmp.conf's community", JOB_SECONDS, "Waiting", paperAmount=200,
                   inkAmount=75)
        self.agent.stop()
        self.shows("the agent stopped", SILENT_SECONDS, "StopPrinter")
        time.sleep(0.5)
        with open(self.status_path, "rb") as f:
            written = f.read()
        said = "\n".join(self.feed_lines())
        self.assertIn("does not answer", said)
        self.assertNotIn("s3cret", said)
        self.assertNotIn(b"s3cret", written)

    def test_without_snmp_conf_the_community_is_public(self):
        self.start_feed()
        # The agent ignores "public": the printer never answers, and the queue's own values
        # stand until the look ends.
        self.shows("asked as public, unanswered", SILENT_SECONDS, "StopPrinter", paperAmount=-1)
        self.assertIn("does not answer", "\n".join(self.feed_lines()))


class SnmpBadAnswers(SnmpTestCase):
    def test_bad_values_are_unknown_and_the_feed_stays_up(self):
        self.start_feed()
        self.shows("idle", JOB_SECONDS, "Waiting", paperAmount=200, inkAmount=75)
        # A tray's level as text, the toner's capacity 0, the printer's status as text.
        self.agent.set(raw={f"{TRAY_LEVEL}.1": (4, "200"), f"{SUPPLY}.{SUPPLY_CAPACITY}.1.1": (2, 0),
                            PRINTER_STATUS: (4, "printing")})
        self.shows("values of another type, a capacity of 0", IDLE_SECONDS, "Waiting",
                   paperAmount=-1, inkAmount=-1)
        self.agent.set(raw={}, trays={tray: 10 for tray in range(3, 303)})
        self.shows("hundreds of trays", IDLE_SECONDS, "Waiting", paperAmount=-1, inkAmount=75)
        self.agent.set(trays={tray: None for tray in range(3, 303)}, errors={"noPaper"})
        self.shows("a known error state", IDLE_SECONDS, "Recharging", paperAmount=200)
        for octets in ("ff" * 5, ""):
            self.agent.set(raw={ERROR_STATE: ("4x", octets)})
            self.shows(f"an error state of {len(octets) // 2} octets", IDLE_SECONDS, "Waiting",
                       paperAmount=200)
        self.assertIsNone(self.feed.poll())
        self.assertEqual(self.feed_lines(), [])

    def test_answers_to_another_request_are_no_answers(self):
        self.start_feed()
        self.shows("idle", JOB_SECONDS, "Waiting", paperAmount=200, inkAmount=75)
        self.agent.relay.other_ids = True
        self.shows("answers with another request id", SILENT_SECONDS, "StopPrinter",
                   paperAmount=200, inkAmount=75)
        self.agent.relay.other_ids = False
        self.shows("answers with its own again", JOB_SECONDS, "Waiting", paperAmount=200)
        self.assertIsNone(self.feed.poll())
        lines = self.feed_lines()
        self.assertEqual(len(lines), 2, lines)


class SnmpForgers(SnmpTestCase):
    """Another sender answering the feed's requests in the printer's place: it sees each request
    at the agent and answers before the agent does, from the agent's port or another."""

    def forge(self, make, sender=None):
        """From now on, make(request) goes to the feed before each of the agent's answers, from
        the socket, or else from the agent's port; returns the requests forged to so far, a list
        that grows as they come."""
        sent = []

        def counted(request):
            sent.append(request)
            return make(request)
        self.agent.relay.forgery = (counted, sender)
        return sent

    def assert_only_the_printer_shows(self, what, forged):
        """The file shows the agent's paper and ink, and nothing else while forgeries are sent
        to two looks, and a while after the last."""
        self.shows(what, JOB_SECONDS, "Waiting", paperAmount=200, inkAmount=75)
        before, end = len(forged), time.monotonic() + JOB_SECONDS
        while time.monotonic() < end:
            status = self.status()
            self.assertEqual((status["paperAmount"], status["inkAmount"]), (200, 75),
                             f"{what}: {status}")
            if len(forged) - before >= WATCHED_LOOKS:
                end = min(end, time.monotonic() + WATCH_AFTER_SECONDS)
            time.sleep(0.02)
        self.assertGreaterEqual(len(forged) - before, WATCHED_LOOKS, f"{what}: forgeries sent")

    def assert_answers_from_elsewhere_never_reach_the_file(self, what, source):
        """Forged answers with the request's id, from a socket bound to source's address."""
        self.start_feed()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.bind((source, 0))
            forged = self.forge(forged_answer, sender)
            self.assert_only_the_printer_shows(f"answers with the request's id from {what}",
                                               forged)
        self.assertIsNone(self.feed.poll())

    def test_an_answer_from_another_port_never_reaches_the_file(self):
        self.assert_answers_from_elsewhere_never_reach_the_file(
            "another port of the printer's address", self.agent.address)

    def test_an_answer_from_another_address_never_reaches_the_file(self):
        self.assert_answers_from_elsewhere_never_reach_the_file("another address", "127.0.0.1")

    def assert_forgery_dropped(self, what, **forgery):
        """A forgery of the printer's answer, sent from the printer's port, is dropped."""
        self.start_feed()
        forged = self.forge(lambda request: forged_answer(request, **forgery))
        self.assert_only_the_printer_shows(f"answers from the printer's port with {what}", forged)
        self.assertEqual(self.feed_lines(), [])

    def test_an_answer_with_another_community_is_dropped(self):
        self.assert_forgery_dropped("another community", community="other")

    def test_an_answer_with_the_names_asked_is_dropped(self):
        self.assert_forgery_dropped("the names asked, not after them", names=ASKED)

    def test_an_answer_with_names_before_the_ones_asked_is_dropped(self):
        self.assert_forgery_dropped("names before the ones asked", names=BEFORE)

    def assert_flood_costs_little(self, what, from_listener, level):
        """A flood of forged answers to no request, from the printer's own port or another,
        costs the feed little, and the printer is read again after it at the level set during
        it; from another port, the answers are read during it too."""
        self.start_feed()
        self.shows("idle", JOB_SECONDS, "Waiting", paperAmount=200, inkAmount=75)
        request, feed = self.agent.relay.seen[-1]
        # Forged answers to no request, each of which the feed would parse if it read it.
        datagram = forged_answer(request)
        sender = self.agent.relay.listener if from_listener else None
        flood = Flood(feed, datagram, FLOOD_SECONDS, FLOOD_SENDERS, sock=sender)
        started, cpu = time.monotonic(), cpu_seconds(self.feed.pid)
        # The senders under way, the tray changes.
        time.sleep(1)
        self.agent.set(trays={1: level})
        if sender is None:
            self.shows(f"a tray changed during a flood from {what}", IDLE_SECONDS,
                       "Waiting", paperAmount=level)
            self.assertEqual(self.feed_lines(), [])
        sent = flood.wait()
        share = (cpu_seconds(self.feed.pid) - cpu) / (time.monotonic() - started)
        self.assertTrue(all(count >= FLOOD_LEAST for count in sent), sent)
        self.assertLessEqual(share, FLOOD_CPU,
                             f"the feed's CPU under {sum(sent)} datagrams from {what}")
        self.shows(f"the printer read after a flood from {what}", JOB_SECONDS + 10,
                   "Waiting", paperAmount=level)

    def test_a_flood_from_another_port_costs_little_and_leaves_the_answers_read(self):
        self.assert_flood_costs_little("another port", False, 150)

    def test_a_flood_from_the_printers_own_port_costs_little(self):
        self.assert_flood_costs_little("the printer's own port", True, 100)

    def test_request_ids_are_not_a_count(self):
        # Trays enough that one look is several get-bulk requests.
        self.agent.set(trays={tray: 10 for tray in range(3, 40)})
        self.start_feed()
        wait_for(lambda: len(self.agent.relay.seen) >= REQUEST_IDS, JOB_SECONDS,
                 f"{REQUEST_IDS} requests")
        ids = [read_message(request).request_id for request, _ in self.agent.relay.seen]
        # A request sent again keeps its id.
        ids = [one for i, one in enumerate(ids) if i == 0 or one != ids[i - 1]]
        self.assertEqual(len(set(ids)), len(ids), ids)
        self.assertFalse(any(b - a == 1 for a, b in zip(ids, ids[1:])), ids)


if __name__ == "__main__":
    unittest.main()
