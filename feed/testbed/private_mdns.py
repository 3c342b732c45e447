"""A private mDNS responder for the feed's tests: avahi-daemon on the private system bus, on the
loopback interface alone, in a mount namespace of its own so that its pid file is its own (which
needs root); services are published on it, and withdrawn, by avahi-publish."""

import os
import shutil
import subprocess
import tempfile

from private_cups import end, wait_for

START_SECONDS = 10
CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
"""


def mdns_missing():
    """What the responder needs and this machine lacks, in words; empty when nothing."""
    missing = [tool for tool in ("avahi-daemon", "avahi-publish", "avahi-browse", "unshare")
               if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")]
    if missing:
        return f"{' '.join(missing)} missing (Debian packages avahi-daemon, avahi-utils)"
    if os.geteuid() != 0:
        return "the mDNS responder's mount namespace needs root"
    return ""


class PrivateMdns:
    """avahi-daemon on the given private bus; publish() gives a service its name."""

    def __init__(self, bus):
        self.bus = bus
        self.root = tempfile.mkdtemp(prefix="feed-mdns-")
        self.config = os.path.join(self.root, "avahi-daemon.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        self.process = None
        self.published = {}

    def start(self):
        daemon = shutil.which("avahi-daemon", path=os.environ.get("PATH", "") + ":/usr/sbin")
        script = ("mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                  f'exec "{daemon}" --no-drop-root --no-chroot --no-rlimits -f "{self.config}"')
        with open(os.path.join(self.root, "avahi.log"), "w") as log:
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for(lambda: "Server startup complete" in self.log() or
                 self.process.poll() is not None, START_SECONDS, "avahi-daemon started")
        if self.process.poll() is not None:
            raise AssertionError("avahi-daemon ended at start: " + self.log())
        return self

    def log(self):
        with open(os.path.join(self.root, "avahi.log"), errors="replace") as f:
            return f.read()[-3000:]

    def publish(self, name, port, resource):
        """Publishes an IPP printer of that name at port on this machine, and waits until the
        responder resolves it."""
        self.published[name] = subprocess.Popen(
            ["avahi-publish", "-s", name, "_ipp._tcp", str(port), f"rp={resource}"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_for(lambda: self.resolves(name), START_SECONDS, f"{name} resolved")

    def resolves(self, name):
        found = subprocess.run(["avahi-browse", "-rtp", "_ipp._tcp"], env=self.env,
                               capture_output=True, text=True, timeout=START_SECONDS).stdout
        escaped = name.replace(" ", "\\032")
        return any(line.startswith("=;") and f";{escaped};" in line
                   for line in found.splitlines())

    def withdraw(self, name):
        process = self.published.pop(name, None)
        if process:
            process.kill()
            process.wait()

    def remove(self):
        for name in list(self.published):
            self.withdraw(name)
        end(self.process, START_SECONDS)
        shutil.rmtree(self.root, ignore_errors=True)
