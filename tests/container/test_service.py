"""The packages' units on a booted Debian: the feed for a CUPS queue to the test backend and the
panel on a console that is a pseudo-terminal of the test's, through reboots, kills, a scheduler
that comes late or goes away, and the feed's sandbox. SCREEN_DEBS names the folder of the two
.deb files; CONTAINER_CACHE the folder that keeps the root image between runs."""

import glob
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import container

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.join(HERE, "..", "..", "feed", "testbed")
BACKEND = os.path.join(TESTBED, "testbackend")
sys.path.insert(0, TESTBED)
from private_daemon import free_port, release_port  # noqa: E402


def snmp_library():
    """The package of net-snmp's library installed here, which the feed was built against, by
    the name this release gives it (libsnmp40 in Debian 12, libsnmp40t64 in Debian 13)."""
    listed = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\n",
                             "libsnmp[0-9]*"], capture_output=True, text=True).stdout
    installed = [line.split()[1] for line in listed.splitlines() if line.startswith("ii")]
    return installed[0] if installed else "libsnmp40"


# The root has no package lists, so the libraries the feed's package depends on and nothing
# else brings are in it from the start: net-snmp's, named as this release names it.
PACKAGES = ("cups-daemon", "cups-client", "luit", "procps", snmp_library())
QUEUE = "office"
CONSOLE = "tty1"
FEED = f"screenfeed@{QUEUE}.service"
PANEL = f"screeninterface@{CONSOLE}.service"
STATUS_FILE = f"/run/screenfeed/{QUEUE}/Screen_Interface.txt"
# The backend reads its control files beside CUPS's ServerBin, /usr/lib/cups.
CONTROL = "/usr/lib/control"
FOLLOW_SECONDS = 2
BACK_SECONDS = 10
# The time the feed gives a scheduler to answer, and its interval, with room for a slow boot.
OUTAGE_SECONDS = 8
# How soon every panel shows a scheduler gone.
SCHEDULER_GONE_SECONDS = 2
# What clear writes for the Linux console: home, erase, and the scrollback's erase after them.
CLEAR = re.compile(rb"\x1b\[H\x1b\[J(?:\x1b\[3J)?")
FLAGS = {"Printing": "1 0 0 0", "Waiting": "0 0 0 0", "StopPrinter": "0 1 0 1"}


def wait_for(condition, seconds, what):
    """Polls condition until it gives something true, and gives that with the seconds it took."""
    start = time.monotonic()
    while True:
        value = condition()
        if value:
            return value, time.monotonic() - start
        if time.monotonic() - start > seconds:
            raise AssertionError(f"after {seconds} s: {what}")
        time.sleep(0.05)


class Console:
    """A pseudo-terminal bound where the container's console is, and what it has shown."""

    def __init__(self):
        import fcntl
        import struct
        import termios
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.path = os.ttyname(self.slave)
        self.shown = bytearray()
        self.total = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                # No one has the console open, between two boots.
                time.sleep(0.05)
                continue
            with self.lock:
                self.shown += data
                self.total += len(data)
                del self.shown[:-65536]

    def panel(self, after=0):
        """The last whole panel drawn, as text, when it was drawn after the byte count given."""
        with self.lock:
            if self.total <= after:
                return None
            frames = CLEAR.split(bytes(self.shown))
        whole = [frame for frame in frames[:-1] if "┘".encode() in frame]
        return whole[-1].decode(errors="replace") if whole else None


class ServiceTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        debs = sorted(glob.glob(os.path.join(os.environ["SCREEN_DEBS"], "*.deb")))
        assert len(debs) == 2, f"the screen's and the feed's packages, not {debs}"
        image = container.root_image(os.environ["CONTAINER_CACHE"], PACKAGES)
        cls.console = Console()
        cls.box = container.Container(image, binds=[(cls.console.path, f"/dev/{CONSOLE}")])
        # The container shares this machine's network, and so would its scheduler's port 631
        # with the containers of test beds beside this one: each listens on a port of its own.
        cls.port = free_port()
        try:
            cls._install(debs)
        except BaseException:
            cls.box.remove()
            release_port(cls.port)
            raise

    @classmethod
    def _install(cls, debs):
        box = cls.box
        for deb in debs:
            box.copy_in(deb, "/root/")
        box.copy_in(BACKEND, "/usr/lib/cups/backend/testbackend")
        box.boot()
        box.shell("apt-get install -q -y --no-install-recommends /root/*.deb")
        box.shell(f"""
            sed -i 's/^Listen localhost:631$/Listen localhost:{cls.port}/' /etc/cups/cupsd.conf
            grep -qx 'Listen localhost:{cls.port}' /etc/cups/cupsd.conf
            systemctl restart cups
            chmod 755 /usr/lib/cups/backend/testbackend
            mkdir -p {CONTROL}
            lpadmin -p {QUEUE} -E -v testbackend:/ -m raw
            echo PRINTER={QUEUE} > /etc/default/screeninterface-{CONSOLE}
            systemctl enable --now {FEED} {PANEL}""")

    @classmethod
    def tearDownClass(cls):
        cls.box.remove()
        release_port(cls.port)

    def sh(self, script):
        return self.box.shell(script).stdout

    def reboot(self):
        self.box.halt()
        return self.box.boot()

    def status_values(self, path=STATUS_FILE):
        done = self.box.run("cat", path, check=False)
        return done.stdout.split() if done.returncode == 0 else []

    def shows(self, state, user=None, path=STATUS_FILE):
        """The status file's values when they show the state (and the current user), else None."""
        values = self.status_values(path)
        if len(values) != 11 or " ".join(values[5:9]) != FLAGS[state]:
            return None
        return values if user is None or values[2] == user else None

    def queue_held_job(self, user, path=STATUS_FILE):
        """Queues a job with lp that the backend holds before its first page; gives the seconds
        from lp's return until the file shows it printing."""
        self.sh(f"touch {CONTROL}/hold && printf 'page\\npage\\n' > /tmp/job")
        self.sh(f"lp -U {user} -d {QUEUE} /tmp/job")
        _, seconds = wait_for(lambda: self.shows("Printing", path=path), FOLLOW_SECONDS,
                              f"{path} shows the job printing")
        return seconds

    def finish_jobs(self):
        self.sh(f"rm -f {CONTROL}/hold")
        wait_for(lambda: self.shows("Waiting"), BACK_SECONDS, "the file shows the queue idle")

    def main_pid(self, unit):
        return int(self.sh(f"systemctl show -p MainPID --value {unit}"))

    def screen_pid(self):
        pids = self.box.run("pgrep", "-x", "ScreenInterface", check=False).stdout.split()
        return int(pids[0]) if len(pids) == 1 else None

    def journal(self, unit):
        """What the unit's processes wrote to the journal in this boot, a line each."""
        return self.sh(f"journalctl -q -b _SYSTEMD_UNIT={unit} -o cat").splitlines()

    def test_units_come_back_after_a_reboot_and_follow_the_queue(self):
        state = self.reboot()
        self.assertEqual(state, "running")
        for unit in (FEED, PANEL):
            self.assertEqual(self.sh(f"systemctl is-active {unit}").strip(), "active", unit)
            self.assertEqual(self.sh(f"systemctl is-enabled {unit}").strip(), "enabled", unit)
        drawn = self.console.total
        seconds = self.queue_held_job("alice")
        panel, _ = wait_for(lambda: (p := self.console.panel(drawn)) and "Printing" in p and p,
                            FOLLOW_SECONDS, f"the panel on {CONSOLE} shows the job printing")
        print(f"\nafter a reboot: the job in the file {seconds:.2f} s after lp; on {CONSOLE}:\n"
              f"{panel}", file=sys.stderr)
        self.assertIn("┌", panel)
        self.assertIn("KAVOLE_PRINTSCREEN", panel)
        self.finish_jobs()

    def test_feed_for_a_printer_uri(self):
        # The queue over IPP, as a network printer is asked: the instance is the URI escaped.
        uri = f"ipp://localhost:{self.port}/printers/" + QUEUE
        instance = self.sh(f"systemd-escape '{uri}'").strip()
        self.sh(f"systemctl start screenfeed@{instance}.service")
        try:
            status = f"/run/screenfeed/{instance}/Screen_Interface.txt"
            seconds = self.queue_held_job("frank", status)
            command = self.sh(f"systemctl show -p ExecStart --value screenfeed@{instance}")
            print(f"\nscreenfeed@{instance}: {uri} in its command line; the job in "
                  f"{status} {seconds:.2f} s after lp", file=sys.stderr)
            self.assertIn(f"ScreenFeed -- {uri} ", command)
        finally:
            self.finish_jobs()
            self.sh(f"systemctl stop screenfeed@{instance}.service")

    def test_feed_for_a_room_of_queues(self):
        # One feed for the queues /etc/default/screenfeed names, each in the folder the feed of
        # one queue keeps, which the panel reads.
        lab = "lab-2"
        folder = "/run/screenfeed/" + self.sh(f"systemd-escape -- {lab}").strip()
        self.sh(f"""
            lpadmin -p {lab} -E -v testbackend:/ -m raw
            echo 'QUEUES="{QUEUE} {lab}"' > /etc/default/screenfeed
            systemctl stop {FEED}
            systemctl start screenfeed.service""")
        try:
            wait_for(lambda: self.shows("Waiting", path=f"{folder}/Screen_Interface.txt"),
                     FOLLOW_SECONDS, f"{folder} shows the queue")
            seconds = self.queue_held_job("grace")
            self.assertIsNone(self.shows("Printing", path=f"{folder}/Screen_Interface.txt"))
            print(f"\nscreenfeed.service: {QUEUE} in {os.path.dirname(STATUS_FILE)}, {lab} in "
                  f"{folder}; a job at {QUEUE} in its file {seconds:.2f} s after lp",
                  file=sys.stderr)
            self.assertEqual(self.sh("systemctl show -p User --value screenfeed.service").strip(),
                             "screenfeed")
            # Descriptors enough for a room of thousands of queues: the unit's 65,536, or all that
            # the container allows, well past the default soft limit of 1,024.
            pid = self.sh("systemctl show -p MainPID --value screenfeed.service").strip()
            soft, hard = re.search(r"Max open files +(\d+) +(\d+)",
                                   self.sh(f"cat /proc/{pid}/limits")).groups()
            self.assertEqual(soft, hard)
            self.assertGreater(int(soft), 4 * 1024)
            # cupsd gone under the room: every file says so, and every one is right again after.
            self.finish_jobs()
            files = [STATUS_FILE, f"{folder}/Screen_Interface.txt"]
            self.sh("systemctl stop cups.path cups.socket cups.service")
            _, down = wait_for(lambda: all(self.shows("StopPrinter", path=f) for f in files),
                               SCHEDULER_GONE_SECONDS, "every file shows StopPrinter")
            self.sh("systemctl start cups.socket cups.path cups.service")
            _, up = wait_for(lambda: all(self.shows("Waiting", path=f) for f in files),
                             OUTAGE_SECONDS, "every file shows its queue again")
            print(f"cupsd stopped under the room: every file StopPrinter {down:.1f} s later, "
                  f"its queue again {up:.1f} s after cupsd started", file=sys.stderr)
        finally:
            self.finish_jobs()
            self.sh(f"systemctl stop screenfeed.service && systemctl start {FEED}")

    def test_a_room_without_queues_says_so_once_and_waits(self):
        # No file, or a file that names no queue: one line that says where the queues go, and
        # no start again every 2 s.
        for setting in (None, 'QUEUES=""'):
            with self.subTest(setting=setting):
                self.sh("rm -f /etc/default/screenfeed" if setting is None else
                        f"echo '{setting}' > /etc/default/screenfeed")
                before = len(self.journal("screenfeed.service"))
                self.box.run("systemctl", "start", "screenfeed.service", check=False)
                time.sleep(3)
                said = self.journal("screenfeed.service")[before:]
                self.assertEqual(said, ["ScreenFeed: no queue to follow: name them in QUEUES= in "
                                        "/etc/default/screenfeed"])
                self.assertEqual(self.sh("systemctl show -p NRestarts --value "
                                         "screenfeed.service").strip(), "0")
                state = self.box.run("systemctl", "is-active", "screenfeed.service", check=False)
                self.assertEqual(state.stdout.strip(), "inactive")
        self.sh("rm -f /etc/default/screenfeed")

    def test_a_panel_that_cannot_start_says_why_once_and_is_not_started_again(self):
        def state(unit):
            shown = dict(line.split("=", 1) for line in self.sh(
                f"systemctl show -p ActiveState -p NRestarts -p ConditionResult {unit}").split())
            return [shown["ActiveState"], shown["NRestarts"], shown["ConditionResult"]]
        # A console that is not there is a condition not met: the unit is not even started.
        self.box.run("systemctl", "start", "screeninterface@tty7.service", check=False)
        time.sleep(3)
        self.assertEqual(state("screeninterface@tty7.service"), ["inactive", "0", "no"])
        # No printer named for a console that is there: one line, and no start again.
        self.sh(f"mv /etc/default/screeninterface-{CONSOLE} /root/panel-default")
        try:
            before = len(self.journal(PANEL))
            self.box.run("systemctl", "restart", PANEL, check=False)
            time.sleep(3)
            # The panel's own lines; systemd writes its own at each start in a container that
            # lets no unit set up its private network (which lines, by its release).
            said = [line for line in self.journal(PANEL)[before:]
                    if line.startswith("ScreenInterface:")]
            self.assertEqual(said,
                             [f"ScreenInterface: no printer for the panel on {CONSOLE}: name it "
                              f"in PRINTER= in /etc/default/screeninterface-{CONSOLE}"])
            self.assertEqual(state(PANEL), ["failed", "0", "yes"])
        finally:
            self.sh(f"mv /root/panel-default /etc/default/screeninterface-{CONSOLE} && "
                    f"systemctl reset-failed {PANEL} && systemctl start {PANEL}")
        drawn = self.console.total
        wait_for(lambda: self.console.panel(drawn), FOLLOW_SECONDS, "the panel drawn again")

    def test_killed_feed_and_screen_come_back(self):
        folder = f"stat -c %i {os.path.dirname(STATUS_FILE)}"
        inode = self.sh(folder)
        feed = self.main_pid(FEED)
        self.sh(f"kill -KILL {feed}")
        again, seconds = wait_for(lambda: (pid := self.main_pid(FEED)) not in (0, feed) and pid,
                                  BACK_SECONDS, "the feed running again")
        drawn = self.console.total
        follow = self.queue_held_job("bob")
        # The panel's working directory is the folder it had: the feed's restart kept it.
        wait_for(lambda: (p := self.console.panel(drawn)) and "Printing" in p, FOLLOW_SECONDS,
                 "the panel shows the restarted feed's job")
        self.finish_jobs()
        print(f"\nfeed {feed} killed: {again} in its place {seconds:.1f} s later, a job in the "
              f"file {follow:.2f} s after lp and on the panel", file=sys.stderr)
        self.sh(f"systemctl restart {FEED}")
        self.assertEqual(self.sh(folder), inode, "the folder after a kill and a restart")

        screen, _ = wait_for(self.screen_pid, BACK_SECONDS, "one screen running")
        self.sh(f"kill -KILL {screen}")
        killed_at = self.console.total
        again, seconds = wait_for(lambda: (pid := self.screen_pid()) not in (None, screen) and pid,
                                  BACK_SECONDS, "the screen running again")
        drawn = self.console.total
        follow = self.queue_held_job("carol")
        wait_for(lambda: (p := self.console.panel(drawn)) and "Printing" in p, FOLLOW_SECONDS,
                 "the panel again, showing the job")
        self.finish_jobs()
        self.assertGreater(drawn, killed_at)
        print(f"screen {screen} killed: {again} in its place {seconds:.1f} s later, drawing "
              f"the next job", file=sys.stderr)

    def test_feed_runs_unprivileged_in_its_sandbox(self):
        feed = self.main_pid(FEED)
        uid = int(re.search(r"^Uid:\s+(\d+)", self.sh(f"cat /proc/{feed}/status"), re.M)[1])
        print(f"\nthe feed's uid: {uid}", file=sys.stderr)
        self.assertNotEqual(uid, 0)
        for unit in (FEED, PANEL):
            template = re.sub(r"@.*\.", "@.", unit)
            claim = re.search(r"^# systemd-analyze security: exposure ([\d.]+)$",
                              self.sh(f"cat /usr/lib/systemd/system/{template}"), re.M)[1]
            found = re.search(r"Overall exposure level for \S+: ([\d.]+)",
                              self.sh(f"systemd-analyze security {unit}"))[1]
            print(f"\n{unit}: exposure {found}, claimed {claim}", file=sys.stderr)
            self.assertEqual(found, claim, unit)

        # A probe with the feed's unit and sandbox, its own program asked to write elsewhere.
        folders = {
            "/run/screenfeed/probe": "written", f"/run/screenfeed/{QUEUE}": "Read-only",
            "/run/screenfeed": "Read-only", "/run": "Read-only", "/run/lock": "Read-only",
            "/tmp": "Read-only", "/var/tmp": "Read-only", "/dev/shm": "Read-only",
            "/etc": "Read-only", "/var/lib": "Read-only", "/usr/local/bin": "Read-only",
            "/root": "Permission denied", "/home": "Permission denied",
        }
        tries = "; ".join(f"/usr/bin/ScreenFeed --once --file {folder}/probe {QUEUE} && "
                          f"echo {folder}: written" for folder in folders)
        bus = ("busctl --system call org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus GetId > /dev/null && echo the system bus: answered")
        self.sh(f"""
            mkdir -p /run/systemd/system/screenfeed@probe.service.d
            cat > /run/systemd/system/screenfeed@probe.service.d/probe.conf <<'EOF'
[Service]
Type=oneshot
ExecStart=
ExecStart=/bin/sh -c '{tries}; {bus}'
EOF
            systemctl daemon-reload""")
        self.box.run("systemctl", "start", "screenfeed@probe.service", check=False)
        said = "\n".join(self.journal("screenfeed@probe.service"))
        print(said, file=sys.stderr)
        for folder, outcome in folders.items():
            line = (f"{folder}: written" if outcome == "written"
                    else f"cannot write {folder}/probe: {outcome}")
            self.assertIn(line, said)
        self.assertIn("the system bus: answered", said)
        self.assertEqual(self.sh(f"ls -A /run/screenfeed/{QUEUE}").split(),
                         ["Screen_Interface.txt"])

    def test_cupsd_late_at_boot_leaves_no_failed_unit(self):
        late = "/etc/systemd/system/cups.service.d/late.conf"
        self.sh(f"mkdir -p {os.path.dirname(late)} && "
                f"printf '[Service]\\nExecStartPre=/bin/sleep 6\\n' > {late}")
        try:
            state = self.reboot()
            failed = self.sh("systemctl list-units --failed --plain --no-legend")
            lines = "\n".join(self.journal(FEED))
            up = {unit: int(self.sh("systemctl show -p ActiveEnterTimestampMonotonic "
                                    f"--value {unit}")) / 1e6 for unit in ("cups", FEED)}
            print(f"\ncupsd 6 s late: the boot {state}, failed units: {failed.strip() or 'none'}; "
                  f"the feed started {up[FEED] - up['cups']:+.1f} s after cupsd; "
                  f"the feed's lines: {lines.strip() or 'none'}", file=sys.stderr)
            self.assertEqual(state, "running")
            self.assertEqual(failed.strip(), "")
            self.assertLessEqual(len(re.findall("does not answer", lines)), 1)
            self.assertLessEqual(len(re.findall("answers again", lines)), 1)
            self.queue_held_job("dave")
            self.finish_jobs()
        finally:
            self.sh(f"rm -f {late} && systemctl daemon-reload")

    def test_cupsd_stopped_and_started_again(self):
        before = len(self.journal(FEED))
        self.sh("systemctl stop cups.path cups.socket cups.service")
        _, down = wait_for(lambda: self.shows("StopPrinter"), OUTAGE_SECONDS,
                           "the file shows StopPrinter")
        time.sleep(1)
        self.sh("systemctl start cups.socket cups.path cups.service")
        _, up = wait_for(lambda: self.shows("Waiting"), OUTAGE_SECONDS,
                         "the file shows the queue again")
        said = self.journal(FEED)[before:]
        print(f"\ncupsd stopped: StopPrinter in the file {down:.1f} s later; started: the queue "
              f"again {up:.1f} s later; the feed said:", *said, sep="\n", file=sys.stderr)
        self.assertEqual(len(said), 2, said)
        # The feed keeps its connection to cupsd open, whose closing it sees at once.
        self.assertLess(down, SCHEDULER_GONE_SECONDS)
        self.assertRegex(said[0], "^ScreenFeed: the scheduler at /run/cups/cups.sock does not "
                                  "answer: ")
        self.assertEqual(said[1], "ScreenFeed: the scheduler at /run/cups/cups.sock answers again")

    def test_names_show_once_cups_lets_the_feed_see_them(self):
        self.queue_held_job("erin")
        before = self.status_values()[2]
        self.finish_jobs()
        policy = "/etc/cups/cupsd.conf"
        self.sh(f"cp {policy} /root/cupsd.conf && sed -i '0,/JobPrivateAccess default/"
                f"s//JobPrivateAccess @OWNER @SYSTEM screenfeed/' {policy} && systemctl restart cups")
        try:
            drawn = self.console.total
            self.queue_held_job("erin")
            values, _ = wait_for(lambda: self.shows("Printing", "erin"), FOLLOW_SECONDS,
                                 "the file shows erin's name")
            panel, _ = wait_for(lambda: (p := self.console.panel(drawn)) and "erin" in p and p,
                                FOLLOW_SECONDS, "the panel shows erin's name")
            self.finish_jobs()
        finally:
            self.sh(f"cp /root/cupsd.conf {policy} && systemctl restart cups")
        print(f"\nerin's job: the user in the file {before!r} by default, {values[2]!r} with "
              f"'JobPrivateAccess @OWNER @SYSTEM screenfeed'", file=sys.stderr)
        self.assertEqual(before, "?")


if __name__ == "__main__":
    unittest.main()
