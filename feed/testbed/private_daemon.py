"""What every daemon of the test bed shares: started in a scratch folder of its own with its
output in a log there, waited for until it answers, ended by SIGTERM or SIGKILL; and the
loopback ports and addresses the test beds take, held so that no two ever take the same one,
side by side in one root or in several roots on one network."""

import os
import random
import socket
import subprocess
import time

# The ports the test bed's daemons take lie below the kernel's range for outgoing connections
# and for bind to port 0, which therefore never hands one out. A port the kernel chose for one
# test bed could be chosen again, for another or for a client's connection, while the first
# one's daemon was still starting or was stopped for a while: that daemon then found another on
# its port, and its test talked to the wrong one.
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    KERNEL_PORTS_FROM = int(f.read().split()[0])
PORTS = range(max(1024, KERNEL_PORTS_FROM - 12000), KERNEL_PORTS_FROM)
# Each port or address held is an abstract socket's name: Linux keeps those per network
# namespace, not per file system, so that test beds in roots side by side on one network, each
# with a /tmp of its own, see each other's, and the system lets go of them when the process ends.
HOLD_PREFIX = "feed-testbed "
held = {}
# Its own generator, so that a bench that seeds random for its changes sees the same ones.
port_choice = random.Random()


def hold(what):
    """Holds what (a port's or an address's name) for this process's life, or until let_go;
    False when another test bed holds it."""
    if what in held:
        return False
    lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        lock.bind("\0" + HOLD_PREFIX + what)
    except OSError:
        lock.close()
        return False
    held[what] = lock
    return True


def let_go(what):
    """Lets another test bed take what, once its daemon is gone for good."""
    lock = held.pop(what, None)
    if lock is not None:
        lock.close()


def free_port():
    """A loopback port that nothing listens on, held for this process's life."""
    for _ in range(200):
        port = port_choice.choice(PORTS)
        if not hold(f"port {port}"):
            continue
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            let_go(f"port {port}")
            continue
        return port
    raise AssertionError(f"no free port among {PORTS.start} to {PORTS.stop - 1}")


def release_port(port):
    """Lets another test bed take the port, once its daemon is gone for good."""
    let_go(f"port {port}")


def wait_for(condition, seconds, what):
    """Polls condition every 10 ms until it is true; fails saying what did not happen."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"after {seconds} s: {what}")


def end(process, seconds):
    """Ends a daemon the test bed started: SIGTERM, then SIGKILL should it outlast seconds."""
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def answers_on(port):
    """Whether something takes connections on the loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class PrivateDaemon:
    """One daemon in its folder root: start() runs command() with its output appended to the
    log and returns once answering() holds, stop() ends it; both may be called again and
    again. A daemon names itself (name), says how it is reached (answering) and, should it
    need them, what comes before it starts and after (before_start, after_start)."""

    name = "the daemon"
    log_name = "daemon.log"
    start_seconds = 10
    # A daemon stopped as a machine switched off is: SIGKILL, not SIGTERM.
    killed_to_stop = False

    def __init__(self, root):
        self.root = root
        self.process = None
        # The daemon's own environment, which may differ from its clients'.
        self.daemon_env = dict(os.environ)
        self.log_path = os.path.join(root, self.log_name)
        self.log_start = 0

    def command(self):
        raise NotImplementedError

    def answering(self):
        raise NotImplementedError

    def before_start(self):
        pass

    def after_start(self):
        pass

    def said(self, text):
        """Whether the daemon has written text to its log since it last started."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self.log_start)
                return text.encode() in f.read()
        except FileNotFoundError:
            return False

    def log(self):
        """The end of what the daemon wrote, for a failure's message."""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-3000:]
        except FileNotFoundError:
            return ""

    def start(self):
        self.before_start()
        with open(self.log_path, "ab") as log:
            self.log_start = log.tell()
            self.process = subprocess.Popen(
                self.command(), env=self.daemon_env, cwd=self.root, stdin=subprocess.DEVNULL,
                stdout=log, stderr=log)
        try:
            wait_for(lambda: self.answering() or self.process.poll() is not None,
                     self.start_seconds, f"{self.name} answering")
        except AssertionError:
            self.stop()
            raise
        if self.process.poll() is not None:
            raise AssertionError(f"{self.name} ended at start: {self.log()}")
        self.after_start()
        return self

    def stop(self, kill=None):
        """Ends the daemon: by SIGKILL when kill (by default, as the daemon is stopped), else by
        SIGTERM and by SIGKILL should it outlast its start_seconds."""
        if kill if kill is not None else self.killed_to_stop:
            if self.process and self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        else:
            end(self.process, self.start_seconds)
        self.process = None
