"""A private system bus for the feed's tests, benchmarks and demo: a dbus-daemon of type system
listening on a socket in a scratch folder, open to every client, so that a private CUPS
scheduler, a private printer and the feed can meet there without the machine's own bus."""

import os
import shutil
import socket
import tempfile

from private_daemon import PrivateDaemon

START_SECONDS = 10

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


class PrivateBus(PrivateDaemon):
    """dbus-daemon in a scratch folder; start() and stop() may be called again and again."""

    name = "dbus-daemon"
    log_name = "bus.log"
    start_seconds = START_SECONDS

    def __init__(self, root=None):
        super().__init__(root or tempfile.mkdtemp(prefix="feed-bus-"))
        os.makedirs(self.root, exist_ok=True)
        # Other users (cupsd's backends, a feed run as another user) reach the socket too.
        os.chmod(self.root, 0o755)
        self.socket = os.path.join(self.root, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        self.config = os.path.join(self.root, "bus.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG.format(socket=self.socket))

    def command(self):
        return ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={self.config}"]

    def before_start(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def answering(self):
        # The socket's file is there from its bind, a moment before the daemon listens on it.
        with socket.socket(socket.AF_UNIX) as probe:
            try:
                probe.connect(self.socket)
                return True
            except OSError:
                return False

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
