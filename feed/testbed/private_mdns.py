"""A private mDNS responder for the feed's tests: avahi-daemon on the private system bus, on the
loopback interface alone, in a mount namespace of its own so that its pid file is its own (which
needs root); services are published on it, and withdrawn, by avahi-publish."""

import os
import shutil
import subprocess
import tempfile

from private_daemon import PrivateDaemon, wait_for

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


class PrivateMdns(PrivateDaemon):
    """avahi-daemon on the given private bus; publish() gives a service its name."""

    name = "avahi-daemon"
    log_name = "avahi.log"
    start_seconds = START_SECONDS

    def __init__(self, bus):
        super().__init__(tempfile.mkdtemp(prefix="feed-mdns-"))
        self.bus = bus
        self.config = os.path.join(self.root, "avahi-daemon.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        self.daemon_env = self.env
        self.published = {}

    def command(self):
        daemon = shutil.which("avahi-daemon", path=os.environ.get("PATH", "") + ":/usr/sbin")
        script = ("mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                  f'exec "{daemon}" --no-drop-root --no-chroot --no-rlimits -f "{self.config}"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script]

    def answering(self):
        return self.said("Server startup complete")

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
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
