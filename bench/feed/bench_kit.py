"""What the feed's benchmarks share: CPU time and memory from /proc, percentiles, `watch -n1
lpstat` on a pseudo-terminal, and a feed of a queue at a private scheduler, told by a private bus
or asking a private SNMP agent."""

import contextlib
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
# The tests' reading of a process's CPU time is the benchmarks' too.
from feed_kit import cpu_seconds  # noqa: E402,F401
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, wait_for  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
EVENT_SECONDS = 10


def cpu_seconds_exact(pid):
    """Time on a CPU of a single-threaded process, in nanoseconds from /proc/PID/schedstat."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def threads_cpu_seconds(pid):
    """Time on a CPU of every thread of a process, from /proc/PID/task/*/schedstat; what it had
    spent, or 0, once it has ended."""
    total = 0.0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0]) / 1e9
    except OSError:
        pass
    return total


def descendants(pid):
    """Each process under pid (not pid itself), to its start time, so that a pid used again by
    then can be told apart."""
    parents, starts = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents[int(entry)], starts[int(entry)] = int(fields[1]), fields[19]
            except OSError:
                pass
    found, grew = {pid}, True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in found and child not in found:
                found.add(child)
                grew = True
    found.discard(pid)
    return {child: starts[child] for child in found}


def family_cpu_seconds(pid):
    """Time on a CPU of a process and of every process it started that still runs, such as
    cupsd's notifier, from /proc/PID/schedstat."""
    total = 0.0
    for member in [pid, *descendants(pid)]:
        try:
            total += cpu_seconds_exact(member)
        except OSError:
            pass
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


class Watch:
    """watch -n1 lpstat -o -p QUEUE on a pseudo-terminal, its lpstat a stand-in that logs."""

    def __init__(self, cups, queue, folder):
        tools = os.path.join(folder, "tools")
        os.mkdir(tools)
        self.log = os.path.join(folder, "lpstat.log")
        real = shutil.which("lpstat")
        with open(os.path.join(tools, "lpstat"), "w") as f:
            f.write(f"#!/bin/sh\nout=$('{real}' \"$@\")\nnow=$(date +%s.%N)\n"
                    f"printf '%s\\n' \"$out\"\nprintf '@%s\\n%s\\n' \"$now\" \"$out\" >> '{self.log}'\n")
        os.chmod(os.path.join(tools, "lpstat"), 0o755)
        env = dict(cups.env, PATH=tools + ":/usr/bin:/bin", TERM="xterm", LINES="40",
                   COLUMNS="120")
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execvpe("watch", ["watch", "-n1", "lpstat", "-o", "-p", queue], env)
        self.offset = 0

    def drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except BlockingIOError:
            pass

    def runs(self):
        """(wall clock time, output) of each lpstat run so far."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            text = f.read()
        found = []
        for block in text.split("@")[1:]:
            stamp, _, out = block.partition("\n")
            found.append((float(stamp), out))
        return found

    def stop(self):
        os.kill(self.pid, 15)
        os.waitpid(self.pid, 0)
        os.close(self.master)


class Feed:
    """ScreenFeed writing a status file of its own, its standard error kept."""

    def __init__(self, binary, queue, folder, name, env):
        self.status = os.path.join(folder, f"{name}.txt")
        self.err_path = os.path.join(folder, f"{name}.err")
        self.process = subprocess.Popen([binary, "--file", self.status, queue], env=env,
                                        stderr=open(self.err_path, "w"))
        self.pid = self.process.pid

    def values(self):
        try:
            with open(self.status) as f:
                return f.read().split("\n")
        except FileNotFoundError:
            return []

    def lines(self):
        with open(self.err_path) as f:
            return f.read().splitlines()

    def stop(self):
        self.process.terminate()
        self.process.wait()


@contextlib.contextmanager
def told_feed(build, prefix, notifier):
    """A Feed of a queue at a private scheduler that tells a private bus, through its dbus
    notifier as well when notifier (which needs root), its requests logged: given as (cups,
    queue, feed) once the file is written and the first questions and the notifier's start are
    past; the feed, the scheduler, the bus and their folder are gone after."""
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o755)
    bus = PrivateBus(os.path.join(folder, "bus")).start()
    cups = PrivateCups(os.path.join(folder, "cups"), bus=bus, notifier=notifier,
                       log_requests=True)
    feed = None
    try:
        cups.start()
        queue = cups.add_queue()
        feed = Feed(os.path.join(build, "feed", "ScreenFeed"), queue, folder, "status", cups.env)
        wait_for(lambda: len(feed.values()) > 10, EVENT_SECONDS, "the file")
        time.sleep(3)
        yield cups, queue, feed
    finally:
        if feed is not None and feed.process.poll() is None:
            feed.stop()
        cups.remove()
        bus.remove()
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def snmp_feed(build, prefix):
    """A feed of a queue on a socket:// printer that it asks over SNMP: a private SNMP agent
    (which needs root, for port 161), a private scheduler and bus, in a folder of their own;
    given as (agent, cups, queue, the status file's path, the feed's process), and gone after."""
    from private_snmp import PrivateAgent
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o755)
    bus = PrivateBus(os.path.join(folder, "bus")).start()
    agent = PrivateAgent(root=os.path.join(folder, "snmp")).start()
    cups = PrivateCups(os.path.join(folder, "cups"), bus=bus).start()
    feed = None
    try:
        queue = cups.add_queue("office", device=agent.uri)
        status = os.path.join(folder, "Screen_Interface.txt")
        env = dict(cups.env, CUPS_SERVERROOT=os.path.join(cups.root, "conf"))
        feed = subprocess.Popen([os.path.join(build, "feed", "ScreenFeed"), "--file", status,
                                 queue], env=env)
        yield agent, cups, queue, status, feed
    finally:
        if feed:
            feed.terminate()
            feed.wait()
        cups.remove()
        agent.remove()
        bus.remove()
        shutil.rmtree(folder, ignore_errors=True)
