"""A private CUPS scheduler for the feed's tests, benchmark and demo: cupsd on a loopback port
with folders of its own under one scratch folder, a ServerBin of links to /usr/lib/cups plus the
test backend, and one raw queue on it. Nothing is written under the machine's CUPS folders."""

import os
import shutil
import subprocess
import tempfile
import time

# wait_for is the kit's, which tests and benches take from here.
from private_daemon import PrivateDaemon, answers_on, free_port, release_port
from private_daemon import wait_for  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND = os.path.join(HERE, "testbackend")
QUEUE = "feedtest"
# The format the tests send their jobs in, whatever the queue.
RAW = "application/vnd.cups-raw"
START_SECONDS = 10


def set_control(folder, name, value="", mode=0o644):
    """Puts value in the control file name of folder whole, as a backend or a job command reads
    it at any moment."""
    path = os.path.join(folder, name)
    with open(path + ".new", "w") as f:
        f.write(str(value))
    os.chmod(path + ".new", mode)
    os.replace(path + ".new", path)


def clear_control(folder, name):
    try:
        os.unlink(os.path.join(folder, name))
    except FileNotFoundError:
        pass


def printer_attribute(uri, name, seconds=2):
    """The value of one of the printer's attributes as ipptool shows it (a list's values joined
    by commas), or None when the printer does not answer within the seconds or lacks it."""
    asked = subprocess.run(["ipptool", "-T", str(seconds), "-tv", uri,
                            "get-printer-attributes.test"],
                           capture_output=True, text=True, check=False).stdout
    for line in asked.splitlines():
        if line.strip().startswith(name + " ("):
            return line.split("=", 1)[1].strip()
    return None


class PrivateCups(PrivateDaemon):
    """cupsd started in a scratch folder; start() and stop() may be called again and again."""

    name = "cupsd"
    log_name = "log/cupsd.out"
    start_seconds = START_SECONDS

    def __init__(self, root=None, one_subscription=False, refuse_get_jobs=False, bus=None,
                 notifier=False, log_requests=False, max_subscriptions=None, max_clients=None):
        super().__init__(root or tempfile.mkdtemp(prefix="feed-cups-"))
        os.makedirs(self.root, exist_ok=True)
        # The scheduler drops to the user lp for the backend when it runs as root.
        os.chmod(self.root, 0o755)
        self.port = free_port()
        self.control = os.path.join(self.root, "control")
        self.driverless = []
        # cupsd, lpadmin and cupsenable live in /usr/sbin, which a user's PATH may lack.
        path = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
        # The scheduler tells the bus it is given of its queues and jobs, and its clients (the
        # feed among them) listen there; without one, neither finds the machine's bus.
        address = bus.address if bus else "unix:path=" + os.path.join(self.root, "no-bus")
        self.env = dict(os.environ, CUPS_SERVER=f"127.0.0.1:{self.port}", PATH=path,
                        DBUS_SYSTEM_BUS_ADDRESS=address)
        self.env.pop("CUPS_USER", None)
        # cupsd run by a user tells the session bus instead.
        self.daemon_env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address)
        self.bus = bus
        # cupsd's dbus notifier, which sends a dbus:// subscription's events, has only the
        # environment cupsd gives its children: the scheduler's files name the private bus for
        # it (SetEnv), or a socket that is not there for a notifier that must not reach the bus.
        self.notifier_address = address if notifier else (
            "unix:path=" + os.path.join(self.root, "no-bus"))
        self.one_subscription = one_subscription
        self.max_subscriptions = max_subscriptions
        self.max_clients = max_clients
        self.log_requests = log_requests
        self._write_folders()
        self.refuse_get_jobs(refuse_get_jobs)

    def _write_folders(self):
        folders = ["conf", "bin", "cache", "state", "spool", "spool/temp", "log", "control"]
        for folder in folders:
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        os.chmod(os.path.join(self.root, "spool/temp"), 0o1777)
        bin_dir = os.path.join(self.root, "bin")
        for kind in ("daemon", "notifier", "filter", "backend", "cgi-bin", "monitor", "driver"):
            os.makedirs(os.path.join(bin_dir, kind), exist_ok=True)
            system = os.path.join("/usr/lib/cups", kind)
            for name in os.listdir(system) if os.path.isdir(system) else []:
                os.symlink(os.path.join(system, name), os.path.join(bin_dir, kind, name))
        shutil.copy(BACKEND, os.path.join(bin_dir, "backend", "testbackend"))
        r = self.root
        group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
        with open(os.path.join(r, "conf", "cups-files.conf"), "w") as f:
            f.write(
                f"ServerRoot {r}/conf\nServerBin {r}/bin\nDataDir /usr/share/cups\n"
                f"CacheDir {r}/cache\nStateDir {r}/state\nRequestRoot {r}/spool\n"
                f"TempDir {r}/spool/temp\nAccessLog {r}/log/access_log\n"
                f"ErrorLog {r}/log/error_log\nPageLog {r}/log/page_log\n"
                f"Printcap {r}/printcap\nFileDevice No\n"
                f"SystemGroup {group}\n"
                f"SetEnv DBUS_SYSTEM_BUS_ADDRESS {self.notifier_address}\n"
            )

    def refuse_get_jobs(self, refuse):
        """Writes the scheduler's configuration, its policy refusing Get-Jobs to everyone or not;
        a scheduler under way reads it when it starts again. Access by address cannot refuse it,
        since cupsd always lets localhost in; a user nobody is refuses every client."""
        r = self.root
        refusal = ("  <Limit Get-Jobs>\n    AuthType Basic\n    Require user no-one-at-all\n"
                   "  </Limit>\n"
                   if refuse else "")
        # Everyone may do everything (but Get-Jobs, when refused), and every job shows its owner's
        # name to everyone. With
        # one subscription a printer, a test can take it and leave the feed none.
        with open(os.path.join(r, "conf", "cupsd.conf"), "w") as f:
            f.write(
                f"Listen 127.0.0.1:{self.port}\nLogLevel warn\nBrowsing No\nWebInterface No\n"
                "DefaultAuthType None\nMaxJobs 0\nPreserveJobHistory No\n"
                + ("MaxSubscriptionsPerPrinter 1\n" if self.one_subscription else "")
                + (f"MaxSubscriptions {self.max_subscriptions}\n" if self.max_subscriptions
                   else "")
                + (f"MaxClients {self.max_clients}\n" if self.max_clients else "")
                # Every request in the access log, so that a test can count the questions, and
                # the log never rotated, which would lose the count at its first megabyte.
                + ("AccessLogLevel all\nMaxLogSize 0\n" if self.log_requests else "") +
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n"
                "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
                + refusal +
                "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
            )

    def run(self, *command, check=True, **kwargs):
        """A CUPS client command against this scheduler; one that fails, when checked, fails
        the test with what it said."""
        done = subprocess.run(command, env=self.env, check=False, capture_output=True,
                              text=True, **kwargs)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} exited {done.returncode}:\n"
                                 f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
        return done

    def command(self):
        return ["cupsd", "-F", "-c", f"{self.root}/conf/cupsd.conf",
                "-s", f"{self.root}/conf/cups-files.conf"]

    def answering(self):
        return answers_on(self.port)

    def remove(self):
        self.stop()
        release_port(self.port)
        shutil.rmtree(self.root, ignore_errors=True)

    def log(self):
        """The end of cupsd's output and of its error_log."""
        text = ""
        for name in ("cupsd.out", "error_log"):
            path = os.path.join(self.root, "log", name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()[-3000:]
        return text

    def add_queue(self, name=QUEUE, device="testbackend:/", model="raw"):
        """A queue on the device; model "everywhere" makes it driverless, from what an IPP
        Everywhere printer at the device says of itself."""
        self.run("lpadmin", "-p", name, "-E", "-v", device, "-m", model)
        if model == "everywhere":
            self.driverless.append(name)
            # cupsd makes a driverless queue's PPD on a thread of its own, and on a loaded
            # machine a driverless queue of the scheduler's may come out of it without some of
            # its formats, application/vnd.cups-raw (which the tests send) among them, refusing
            # each such job as "Unsupported format", though its PPD is whole. Given that PPD
            # again, the scheduler reads the queue's formats from it at once.
            for queue in self.driverless:
                if RAW not in self.formats(queue):
                    ppd = os.path.join(self.root, "conf", "ppd", queue + ".ppd")
                    again = os.path.join(self.root, queue + "-again.ppd")
                    shutil.copyfile(ppd, again)
                    self.run("lpadmin", "-p", queue, "-P", again)
                    formats = self.formats(queue)
                    assert RAW in formats, f"{queue} takes only {formats}"
        return name

    def formats(self, queue):
        """The document formats the scheduler takes for the queue."""
        uri = f"ipp://127.0.0.1:{self.port}/printers/{queue}"
        formats = printer_attribute(uri, "document-format-supported", seconds=5)
        return formats.split(",") if formats else []

    def add_queues(self, names, device="testbackend:/"):
        """Raw queues on the device, enabled and accepting, as add_queue makes them, but
        written into printers.conf while the scheduler is stopped: a thousand lpadmin calls one
        by one take 7 s, the file a few hundredths of one. A scheduler under way is stopped,
        which saves its own queues there first, and started again. Gives the names."""
        running = self.process is not None
        self.stop()
        path = os.path.join(self.root, "conf", "printers.conf")
        text = ""
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
        # The scheduler numbers its queues from NextPrinterId, and keeps counting from ours.
        number = max([int(line.split()[1]) for line in text.splitlines()
                      if line.startswith(("NextPrinterId ", "PrinterId "))] + [0]) + 1
        text = "".join(line + "\n" for line in text.splitlines()
                       if not line.startswith("NextPrinterId "))
        for name in names:
            text += (f"<Printer {name}>\nPrinterId {number}\nInfo {name}\nDeviceURI {device}\n"
                     "State Idle\nType 4\nAccepting Yes\nShared Yes\nJobSheets none none\n"
                     "OpPolicy default\nErrorPolicy retry-job\n</Printer>\n")
            number += 1
        with open(path + ".new", "w") as f:
            f.write(f"NextPrinterId {number}\n" + text)
        os.replace(path + ".new", path)
        if running:
            self.start()
        return list(names)

    def set_control(self, name, value=""):
        set_control(self.control, name, value)

    def clear_control(self, name):
        clear_control(self.control, name)

    def submit(self, user, pages, queue=QUEUE, total=True):
        """Queues a job of the given pages as user: through ipptool with job-impressions, which
        the scheduler keeps, or through lp -U, which leaves the size unknown. Gives the job id."""
        data = os.path.join(self.root, f"job-{time.monotonic_ns()}")
        # A PostScript header, so that an IPP Everywhere printer behind the queue takes the job
        # as it is; the test backend counts only the pages.
        with open(data, "w") as f:
            f.write("%!PS-Adobe-3.0\n" + "page\n" * pages)
        os.chmod(data, 0o644)
        if not total:
            out = self.run("lp", "-U", user, "-d", queue, "-o", "raw", data).stdout
            return int(out.split(f"{queue}-")[1].split()[0])
        test = self._ipp_test(os.path.basename(data), "Print-Job", '"$jobuser"',
                              f"ATTR mimeMediaType document-format {RAW}",
                              "GROUP job-attributes-tag", "ATTR integer job-impressions $pages",
                              "FILE $filename", "STATUS successful-ok",
                              "EXPECT job-id OF-TYPE integer", "DISPLAY job-id")
        out = self.run("ipptool", "-t", "-d", f"jobuser={user}", "-d", f"pages={pages}",
                       "-f", data, f"ipp://127.0.0.1:{self.port}/printers/{queue}", test).stdout
        return int(out.split("job-id (integer) = ")[1].split()[0])

    def _ipp_test(self, name, operation, user, *lines):
        """Writes an ipptool test of one request of the operation, as user, to the printer or
        scheduler ipptool is given, its operation attributes followed by lines; gives its
        path."""
        path = os.path.join(self.root, f"{name}.test")
        with open(path, "w") as f:
            f.write("\n".join(["{", f" OPERATION {operation}", " GROUP operation-attributes-tag",
                               " ATTR charset attributes-charset utf-8",
                               " ATTR naturalLanguage attributes-natural-language en",
                               " ATTR uri printer-uri $uri",
                               f" ATTR name requesting-user-name {user}",
                               *(f" {line}" for line in lines), "}", ""]))
        return path

    def take_the_subscription(self, queue=QUEUE):
        """Takes the queue's one subscription, so that the scheduler refuses the feed one."""
        test = self._ipp_test("subscribe", "Create-Printer-Subscriptions", "test",
                              "GROUP subscription-attributes-tag",
                              "ATTR keyword notify-pull-method ippget",
                              "ATTR keyword notify-events printer-state-changed",
                              "STATUS successful-ok")
        self.run("ipptool", "-t", f"ipp://127.0.0.1:{self.port}/printers/{queue}", test)

    def _get_subscriptions(self, uri):
        """ipptool's Get-Subscriptions of the printer or scheduler at uri, showing each
        subscription's id, recipient and pull method; None when cupsd does not answer."""
        test = self._ipp_test("subscriptions", "Get-Subscriptions", "test",
                              "ATTR boolean my-subscriptions false", "STATUS successful-ok",
                              "STATUS successful-ok-ignored-or-substituted-attributes",
                              "STATUS client-error-not-found", "DISPLAY notify-subscription-id",
                              "DISPLAY notify-recipient-uri", "DISPLAY notify-pull-method")
        try:
            run = self.run("ipptool", "-t", "-T", "2", uri, test, check=False,
                           timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            return None
        return run.stdout.splitlines() if run.returncode == 0 else None

    def cancel_subscription(self, number):
        """Cancels the subscription of that number, whoever made it, as ipptool does."""
        test = self._ipp_test("cancel-subscription", "Cancel-Subscription", "root",
                              f"ATTR integer notify-subscription-id {number}",
                              "STATUS successful-ok")
        self.run("ipptool", "-t", f"ipp://127.0.0.1:{self.port}/", test)

    def subscriptions_by_id(self):
        """Each subscription the scheduler holds, its number to its notify-recipient-uri or
        notify-pull-method."""
        return self.subscriptions_if_answered() or {}

    def subscriptions_if_answered(self):
        """As subscriptions_by_id, or None when cupsd does not answer within 2 s, as when every
        client connection it allows is taken."""
        lines = self._get_subscriptions(f"ipp://127.0.0.1:{self.port}/")
        if lines is None:
            return None
        # Each subscription's group names its number and its recipient or method, in either
        # order.
        found, number, value = {}, None, None
        for line in lines:
            name, _, text = line.strip().partition(" = ")
            if name.startswith("notify-subscription-id"):
                number = int(text)
            elif name.startswith(("notify-recipient-uri", "notify-pull-method")):
                value = text.strip()
            if number is not None and value is not None:
                found[number] = value
                number = value = None
        return found

    def subscription_ids(self, queue=QUEUE):
        """The ids of the queue's subscriptions, whoever made them; None when cupsd does not
        answer."""
        lines = self._get_subscriptions(f"ipp://127.0.0.1:{self.port}/printers/{queue}")
        if lines is None:
            return None
        return [int(line.split("=")[1]) for line in lines
                if "notify-subscription-id (integer) =" in line]

    def requests(self, operation):
        """How many requests of the IPP operation the access log holds (with log_requests)."""
        path = os.path.join(self.root, "log", "access_log")
        if not os.path.exists(path):
            return 0
        with open(path, errors="replace") as f:
            return sum(1 for line in f if f" {operation} " in line)

    def connections(self):
        """The clients' connections on the scheduler's port, from /proc: those it holds open
        (established, among its own sockets), and those in its listening socket's backlog, which
        it has not accepted yet. One a client has shut is left out, however long the scheduler
        takes to close its end."""
        own = set()
        for fd in os.listdir(f"/proc/{self.process.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.process.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                own.add(target[len("socket:["):-1])
        held = waiting = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                next(f)
                for fields in map(str.split, f):
                    if int(fields[1].rsplit(":", 1)[1], 16) != self.port:
                        continue
                    # Of a listening socket (0A), the receive queue is its backlog.
                    if fields[3] == "0A":
                        waiting += int(fields[4].split(":")[1], 16)
                    elif fields[3] == "01" and fields[9] in own:
                        held += 1
        return held, waiting

    def subscriptions(self):
        """The notify-recipient-uri, or the notify-pull-method, of each subscription the
        scheduler holds, to its queues or to itself."""
        # Asked of the scheduler itself, it names its queues' subscriptions too.
        lines = self._get_subscriptions(f"ipp://127.0.0.1:{self.port}/") or []
        return sorted(line.split(" = ", 1)[1].strip() for line in lines
                      if line.strip().startswith(("notify-recipient-uri", "notify-pull-method")))

    def job_states(self):
        """What lpstat says of the queue's jobs not completed."""
        return self.run("lpstat", "-o", check=False).stdout
