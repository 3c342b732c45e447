"""A private system bus for the feed's tests, benchmarks and demo: a dbus-daemon of type system
listening on a socket in a scratch folder, open to every client, so that a private CUPS
scheduler, a private printer and the feed can meet there without the machine's own bus."""

import os
import shutil
import subprocess
import tempfile
import time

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


class PrivateBus:
    """dbus-daemon in a scratch folder; start() and stop() may be called again and again."""

    def __init__(self, root=None):
        self.root = root or tempfile.mkdtemp(prefix="feed-bus-")
        os.makedirs(self.root, exist_ok=True)
        # Other users (cupsd's backends, a feed run as another user) reach the socket too.
        os.chmod(self.root, 0o755)
        self.socket = os.path.join(self.root, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        self.config = os.path.join(self.root, "bus.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG.format(socket=self.socket))
        self.process = None

    def start(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.process = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={self.config}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_SECONDS
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("dbus-daemon did not start on " + self.socket)
            time.sleep(0.01)
        return self

    def stop(self, kill=False):
        if self.process and self.process.poll() is None:
            (self.process.kill if kill else self.process.terminate)()
            self.process.wait()
        self.process = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
