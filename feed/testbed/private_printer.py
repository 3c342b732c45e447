"""A private IPP Everywhere printer for the feed's tests, benchmark and demo: CUPS's ippeveprinter
on a loopback port with its spool in a scratch folder, on a private system bus, with a per-job
command (jobcommand) that prints each "page" line of a job as one page, reporting them on its
standard error; its trays and toner are set through the printer's own web forms."""

import os
import shutil
import tempfile
import urllib.parse
import urllib.request

from private_bus import PrivateBus
from private_cups import clear_control, set_control
from private_daemon import PrivateDaemon, answers_on, free_port, release_port

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = os.path.join(HERE, "jobcommand")
START_SECONDS = 10
FORM_SECONDS = 5
# ippeveprinter reads the document's first bytes to know its type; PostScript is one it knows.
DOCUMENT_HEADER = "%!PS-Adobe-3.0\n"
# The trays of ippeveprinter's web form that take paper: main is form field 1, by-pass-tray 3.
TRAYS = {"main": (1, "na_letter_8.5x11in"), "by-pass-tray": (3, "na_number-10_4.125x9.5in")}
# The supplies of its form: 0 the waste toner tank, 1 the black toner.
WASTE, TONER = 0, 1


def ippeveprinter():
    return shutil.which("ippeveprinter", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


class PrivatePrinter(PrivateDaemon):
    """ippeveprinter in a scratch folder; start() and stop() may be called again and again, and
    the printer keeps its port, so that a queue on it finds it again. stop() is by SIGKILL
    unless told otherwise, as a printer switched off."""

    name = "ippeveprinter"
    log_name = "printer.log"
    start_seconds = START_SECONDS
    killed_to_stop = True

    def __init__(self, root=None, bus=None):
        super().__init__(root or tempfile.mkdtemp(prefix="feed-printer-"))
        os.makedirs(self.root, exist_ok=True)
        # Another user's feed and the scheduler's backend reach it; the command reads control.
        os.chmod(self.root, 0o755)
        self.control = os.path.join(self.root, "control")
        self.spool = os.path.join(self.root, "spool")
        for folder in (self.control, self.spool):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o777)
        self.port = free_port()
        self.uri = f"ipp://localhost:{self.port}/ipp/print"
        self.own_bus = bus is None
        self.bus = bus or PrivateBus(os.path.join(self.root, "bus"))
        self.daemon_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address,
                               FEED_PRINTER_CONTROL=self.control)
        # -2 is IPP's unknown level: the by-pass tray counts no sheets and reports no reason.
        self.trays = {"main": 100, "by-pass-tray": -2}
        self.toner, self.waste = 75, 25

    def command(self):
        return [ippeveprinter(), "-r", "off", "-n", "localhost", "-p", str(self.port),
                "-d", self.spool, "-f", "application/postscript,image/pwg-raster,image/urf",
                "-c", COMMAND, "-m", "Feed Test Printer", "-s", "60", "Feed Test Printer"]

    def answering(self):
        return answers_on(self.port)

    def before_start(self):
        if self.own_bus and self.bus.process is None:
            self.bus.start()

    def after_start(self):
        # A printer started again starts with its defaults: the trays and toner it had are set.
        self.set_trays(**self.trays)
        self.set_supplies(toner=self.toner, waste=self.waste)

    def remove(self):
        self.stop()
        release_port(self.port)
        if self.own_bus:
            self.bus.remove()
        shutil.rmtree(self.root, ignore_errors=True)

    def _form(self, page, fields):
        url = f"http://127.0.0.1:{self.port}/{page}?" + urllib.parse.urlencode(fields)
        with urllib.request.urlopen(url, timeout=FORM_SECONDS) as answer:
            answer.read()

    def set_trays(self, **sheets):
        """Loads the trays named (main, by_pass_tray) with sheets each, 0 for empty. The form
        sets every tray at once, and one it leaves out is empty, so the others keep theirs.
        ippeveprinter starts no job while a tray is empty."""
        for name, count in sheets.items():
            self.trays[name.replace("_", "-")] = count
        fields = {}
        for name, (field, size) in TRAYS.items():
            fields.update({f"size{field}": size, f"level{field}": self.trays[name]})
        self._form("media", fields)

    def set_supplies(self, toner=None, waste=None):
        """Sets the black toner and the waste tank, in percent."""
        self.toner = self.toner if toner is None else toner
        self.waste = self.waste if waste is None else waste
        self._form("supplies", {f"supply{WASTE}": self.waste, f"supply{TONER}": self.toner})

    def set_control(self, name, value=""):
        set_control(self.control, name, value, mode=0o666)

    def clear_control(self, name):
        clear_control(self.control, name)


def document(path, pages):
    """A job of the given pages that ippeveprinter takes and the job command counts."""
    with open(path, "w") as f:
        f.write(DOCUMENT_HEADER + "page\n" * pages)
    os.chmod(path, 0o644)
    return path
