#!/usr/bin/env python3
"""Measures a print room: many queues (100 by default, 1,000 for one feed for the room) on one
private CUPS scheduler (feed/testbed/private_cups.py, the queues written into its printers.conf)
with its own limits (MaxClients 100, MaxSubscriptions 100), watched by a feed each
(`ScreenFeed --file DIR/QUEUE/Screen_Interface.txt QUEUE`), by one feed for the room
(`ScreenFeed --folders DIR QUEUE...`, where the build has it) or by nothing, told by a private
system bus (feed/testbed/private_bus.py; as root, cupsd's dbus notifier reaches it too) or
given none. For each, with every request in cupsd's access log:
  0. how long until every file is right (shows Waiting) after the feeds' start, and the feeds'
     threads, open descriptors and resident memory (VmRSS) then;
  1. how long clients wait: lp, lpstat, cancel, cupsenable and ipptool's Get-Printer-Attributes,
     each cut off as hung after --timeout seconds;
  2. what the feeds hold at cupsd while idle: its client connections (its sockets on its port,
     from /proc/PID/fd and /proc/net/tcp, and its listening socket's backlog), its
     subscriptions (Get-Subscriptions for every user; when cupsd answers no one, the count it
     last wrote to its subscriptions.conf) and its dbus notifiers;
  3. what one change costs: the requests in the access log while a job is queued at one queue
     and cancelled, by queue, and how many feed processes woke, against a quiet stretch as long
     and against the commands' own requests with no feed;
  4. the latency of a change, from its command returning to the queue's status file showing
     it, one at a time and back to back across 10 queues;
  5. idle CPU: the feeds together, cupsd with its notifiers and backends, and the bus;
  6. a feed stopped (SIGTERM) or killed (SIGKILL) and started again: the latency of the changes
     after it, and the subscriptions cupsd holds then;
  7. cupsd stopped under the feeds (SIGTERM) until every file shows StopPrinter, and started
     again until every file shows Waiting;
  8. for the room's feed, its VmRSS against a feed of a tenth of the queues, and from the two
     the memory a queue costs.

Usage: bench/feed/room.py BUILD_DIR [--queues N] [--mode per-queue|room|none|all]...
       [--bus | --no-bus] [--idle SECONDS] [--changes N] [--runs N] [--timeout SECONDS]
       [--max-clients N]
Without --bus or --no-bus it measures both; --mode may be given more than once (default all).
Past 100 queues cupsd's MaxSubscriptions refuses a feed each its subscription: measure --mode
room there.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "feed", "testbed"))
from bench_kit import (descendants, family_cpu_seconds, percentile, rss_kib,  # noqa: E402
                          threads_cpu_seconds)
from private_bus import PrivateBus  # noqa: E402
from private_cups import PrivateCups, set_control  # noqa: E402

STATUS_FILE = "Screen_Interface.txt"
MODES = ("none", "room", "per-queue")
# The status file's values by line: the current user and the four flags.
USER, PRINTING, STOP_PRINTER, RECHARGING, STOPPING = 2, 5, 6, 7, 8
# How long a change may take to reach its file before it counts as not shown.
SHOWN_SECONDS = 10
# How long every file has to come right: at the feeds' start, after cupsd stopped or started.
# A room's feed has taken 30 s to show cupsd stopped at all its queues but the first.
RIGHT_SECONDS = 60
# The room's feed for memory a queue follows this share of the room's queues.
SMALL_ROOM_SHARE = 10
# A stretch of the access log, quiet or with one change in it.
WINDOW_SECONDS = 3
CHANGED_QUEUES_AT_ONCE = 10
# After this many hung commands in a row a measurement that needs cupsd gives up.
HUNG_IN_A_ROW = 3
ACCESS_LINE = re.compile(r'"POST (\S+) HTTP/[\d.]+" \d+ \d+ (\S+) ')
# Every feed started, so that the end of the benchmark ends each one left, however it ends.
STARTED = []


def wakeups(pid):
    """How often a process's threads have gone to sleep and woken, from /proc."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
    except OSError:
        pass
    return total


def kill_leftovers(processes):
    for pid, start in processes.items():
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[19] == start:
                    os.kill(pid, signal.SIGKILL)
        except (OSError, IndexError):
            pass


def notifiers(cups):
    """How many dbus notifiers cupsd runs, one a dbus:// subscription it has sent events of."""
    count = 0
    for pid in descendants(cups.process.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                count += f.read().strip() == "dbus"
        except OSError:
            pass
    return count


class AccessLog:
    """The requests cupsd logs (AccessLogLevel all) from a mark on."""

    def __init__(self, cups):
        self.path = os.path.join(cups.root, "log", "access_log")

    def mark(self):
        # The test bed's cupsd never rotates the log it logs every request in.
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since(self, mark):
        """(resource, operation) of each request logged since the mark."""
        with open(self.path, "rb") as f:
            f.seek(mark)
            text = f.read().decode(errors="replace")
        return [m.groups() for m in map(ACCESS_LINE.search, text.splitlines()) if m]


class Client:
    """CUPS's own commands against the scheduler, each timed and cut off as hung."""

    def __init__(self, cups, data, timeout):
        self.cups, self.data, self.timeout = cups, data, timeout
        self.jobs = 0

    def run(self, *command):
        """(seconds, output), seconds None when the command hung."""
        start = time.monotonic()
        try:
            done = subprocess.run(command, env=self.cups.env, capture_output=True, text=True,
                                  timeout=self.timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return None, ""
        return time.monotonic() - start, done.stdout + done.stderr

    def queue_job(self, queue):
        """Queues a job of two pages, which the held test backend starts and keeps printing;
        gives (seconds, user, job id), seconds None when lp hung."""
        self.jobs += 1
        user = f"room{self.jobs}"
        seconds, out = self.run("lp", "-U", user, "-d", queue, "-o", "raw", self.data)
        found = re.search(rf"{re.escape(queue)}-(\d+)", out)
        return seconds, user, found and found.group(1)

    def cancel(self, queue, job):
        return self.run("cancel", job)[0] if job else self.run("cancel", "-a", queue)[0]


class Feeds:
    """The feeds of one mode and the status file of each queue."""

    def __init__(self, binary, mode, queues, folder, env):
        self.mode, self.queues, self.folder = mode, queues, folder
        self.binary, self.env = binary, env
        self.paths = {queue: os.path.join(folder, queue, STATUS_FILE) for queue in queues}
        for queue in queues:
            os.makedirs(os.path.join(folder, queue), exist_ok=True)
        self.err_folder = os.path.join(folder, "stderr")
        os.makedirs(self.err_folder, exist_ok=True)
        # For a feed each, its queue; for the room's feed, None.
        self.processes = {}
        self.started = 0

    def start_all(self):
        if self.mode == "per-queue":
            for queue in self.queues:
                self.start(queue)
        elif self.mode == "room":
            self.start(None)

    def start(self, queue):
        self.started += 1
        command = ([self.binary, "--file", self.paths[queue], queue] if queue else
                   [self.binary, "--folders", self.folder, *self.queues])
        with open(os.path.join(self.err_folder, f"{self.started}.err"), "w") as err:
            # A session of its own, so that Ctrl-C reaches only the benchmark, which ends it.
            process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err,
                                       start_new_session=True)
        self.processes[queue] = process
        STARTED.append(process)
        return process

    def pids(self):
        return [process.pid for process in self.processes.values()]

    def values(self, queue):
        try:
            with open(self.paths[queue]) as f:
                return f.read().split("\n")
        except OSError:
            return []

    def stop(self, queue=None, how=signal.SIGTERM):
        process = self.processes.pop(queue)
        if process.poll() is None:
            process.send_signal(how)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def stop_all(self):
        for process in self.processes.values():
            if process.poll() is None:
                process.terminate()
        deadline = time.monotonic() + 5
        for process in self.processes.values():
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes.clear()

    def lines(self):
        """The feeds' lines on standard error, each queue's name made Q, by how often."""
        counts = {}
        names = re.compile(r"\b(" + "|".join(map(re.escape, self.queues)) + r")\b")
        for name in sorted(os.listdir(self.err_folder)):
            with open(os.path.join(self.err_folder, name), errors="replace") as f:
                for line in f:
                    line = names.sub("Q", line.strip())
                    counts[line] = counts.get(line, 0) + 1
        return counts


def wait_shown(feeds, expected, begun, seconds=SHOWN_SECONDS):
    """Waits until each queue's file shows what is expected of it; gives each queue's latency
    from its moment in begun, None for a queue not shown within seconds."""
    taken, pending = {}, dict(expected)
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        for queue, shows in list(pending.items()):
            values = feeds.values(queue)
            if len(values) > 10 and shows(values):
                taken[queue] = time.monotonic() - begun[queue]
                del pending[queue]
        time.sleep(0.002)
    taken.update((queue, None) for queue in pending)
    return taken


def printing(user):
    return lambda v: v[USER] == user and v[PRINTING] == "1"


def done(v):
    return v[USER] == "-" and v[PRINTING] == "0"


def shows_waiting(v):
    """An idle queue that answers, as the panel shows Waiting."""
    return all(v[flag] == "0" for flag in (PRINTING, STOP_PRINTER, RECHARGING, STOPPING))


def shows_stop_printer(v):
    """A queue whose scheduler does not answer, as the panel shows StopPrinter."""
    return v[PRINTING] == "0" and v[STOP_PRINTER] == "1" and v[STOPPING] == "1"


class Latencies:
    """Latencies of changes, the changes not shown and the commands that hung."""

    def __init__(self):
        self.times, self.missed, self.hung = [], 0, 0

    def add(self, taken):
        for value in taken.values():
            if value is None:
                self.missed += 1
            else:
                self.times.append(value)

    def text(self):
        if not self.times:
            text = "none shown"
        else:
            text = (f"{percentile(self.times, 0.5):.3f} / {percentile(self.times, 0.95):.3f} / "
                    f"{max(self.times):.3f} s over {len(self.times)}")
        if self.missed:
            text += f", {self.missed} not shown within {SHOWN_SECONDS} s"
        if self.hung:
            text += f", {self.hung} commands hung"
        return text


def one_change_after_another(client, feeds, queues, latencies):
    """Each queue in turn: a job queued (and started), then cancelled, each timed to its file."""
    hung_in_a_row = 0
    for queue in queues:
        if hung_in_a_row >= HUNG_IN_A_ROW:
            return False
        time.sleep(0.2)
        seconds, user, job = client.queue_job(queue)
        if seconds is None:
            latencies.hung += 1
            hung_in_a_row += 1
            continue
        latencies.add(wait_shown(feeds, {queue: printing(user)}, {queue: time.monotonic()}))
        time.sleep(0.2)
        cancelled = client.cancel(queue, job)
        if cancelled is None:
            latencies.hung += 1
            hung_in_a_row += 1
            continue
        latencies.add(wait_shown(feeds, {queue: done}, {queue: time.monotonic()}))
        hung_in_a_row = 0
    return True


class ShownWatch:
    """Watches queues' files on a thread of its own while commands run, so that a queue's
    latency is from its own command's return to its file showing the change, whatever the
    commands after it take."""

    def __init__(self, feeds):
        self.feeds, self.pending, self.taken = feeds, {}, {}
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def expect(self, queue, shows):
        """From now on, the queue's file is expected to show what shows accepts."""
        with self.lock:
            self.pending[queue] = (shows, time.monotonic())

    def _watch(self):
        while not self.done.is_set():
            with self.lock:
                for queue, (shows, begun) in list(self.pending.items()):
                    values = self.feeds.values(queue)
                    if len(values) > 10 and shows(values):
                        self.taken[queue] = time.monotonic() - begun
                        del self.pending[queue]
            time.sleep(0.002)

    def latencies(self, seconds=SHOWN_SECONDS):
        """Waits for the queues expected; gives each one's latency, None for one not shown
        within seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if not self.pending:
                    break
            time.sleep(0.01)
        self.done.set()
        self.thread.join()
        self.taken.update((queue, None) for queue in self.pending)
        return self.taken


def back_to_back(client, feeds, queues, latencies):
    """A job queued at each of the queues, one command after the other, then each cancelled;
    each queue's file is watched from its own command's return while the next ones run."""
    jobs = {}
    watch = ShownWatch(feeds)
    for queue in queues:
        seconds, user, jobs[queue] = client.queue_job(queue)
        if seconds is None:
            latencies.hung += 1
            watch.latencies()
            return False
        watch.expect(queue, printing(user))
    latencies.add(watch.latencies())
    watch = ShownWatch(feeds)
    for queue in queues:
        if client.cancel(queue, jobs[queue]) is None:
            latencies.hung += 1
            watch.latencies()
            return False
        watch.expect(queue, done)
    latencies.add(watch.latencies())
    return True


def spread(queues, count, offset=0):
    """count queues spread over the list, from offset on; each once, so at most all."""
    count = min(count, len(queues))
    step = len(queues) // count
    return [queues[(offset + i * step) % len(queues)] for i in range(count)]


def saved_subscriptions(cups):
    """How many subscriptions cupsd last wrote to its subscriptions.conf, and how long ago."""
    path = os.path.join(cups.root, "conf", "subscriptions.conf")
    try:
        with open(path) as f:
            count = sum(1 for line in f if line.startswith("<Subscription "))
        return count, time.time() - os.path.getmtime(path)
    except FileNotFoundError:
        return 0, None


def subscription_text(cups):
    found = cups.subscriptions_if_answered()
    if found is None:
        count, age = saved_subscriptions(cups)
        return ("no answer to Get-Subscriptions; " +
                (f"{count} in cupsd's subscriptions.conf, written {age:.0f} s before"
                 if age is not None else "cupsd has written no subscriptions.conf"))
    kinds = {}
    for value in found.values():
        kinds[value] = kinds.get(value, 0) + 1
    return f"{len(found)}" + (" (" + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())) +
                              ")" if kinds else "")


def requests_of(entries, queue):
    """The requests of a window: in all, at the queue, at other queues and at how many, and
    at the scheduler itself (lp's questions, cancel's Cancel-Job at /jobs/)."""
    at_queue = sum(1 for res, _ in entries if res == f"/printers/{queue}")
    others = {res for res, _ in entries
              if res.startswith("/printers/") and res != f"/printers/{queue}"}
    at_others = sum(1 for res, _ in entries if res in others)
    return len(entries), at_queue, at_others, len(others), len(entries) - at_queue - at_others


def measure_requests(cups, client, feeds, queues, log):
    """Quiet stretches and stretches with one change (a job queued and cancelled at a queue),
    each WINDOW_SECONDS long; gives a line of each, and the median requests of each kind."""
    pids = feeds.pids()
    rows = {"quiet": [], "change": []}
    for queue in spread(queues, 3, 1):
        for kind in ("quiet", "change"):
            woken = {pid: wakeups(pid) for pid in pids}
            mark, start = log.mark(), time.monotonic()
            if kind == "change":
                seconds, user, job = client.queue_job(queue)
                if seconds is None:
                    return ["  a change: lp hung, not measured"], {}
                wait_shown(feeds, {queue: printing(user)}, {queue: time.monotonic()})
                if client.cancel(queue, job) is None:
                    return ["  a change: cancel hung, not measured"], {}
                wait_shown(feeds, {queue: done}, {queue: time.monotonic()})
            time.sleep(max(0.0, start + WINDOW_SECONDS - time.monotonic()))
            # What cupsd answered by the window's end is in its log a moment later.
            time.sleep(0.2)
            woke = sum(1 for pid in pids if wakeups(pid) > woken[pid])
            rows[kind].append(requests_of(log.since(mark), queue) + (woke,))
    lines, totals = [], {}
    for kind, values in rows.items():
        total, at_queue, at_others, others, elsewhere, woke = (statistics.median(v)
                                                              for v in zip(*values))
        totals[kind] = total
        lines.append(f"  {kind:6} {total:6.0f} requests: {at_queue:4.0f} at the changed queue, "
                     f"{at_others:5.0f} at {others:3.0f} other queues, {elsewhere:3.0f} at / "
                     f"and /jobs/; "
                     f"feed processes woken {woke:.0f} of {len(pids)}")
    return lines, totals


def commands_requests(client, log, queue):
    """The requests of the change measure_requests makes, a job queued and cancelled, with no
    feed asking: the commands' own, the median of 3."""
    counts = []
    for _ in range(3):
        mark = log.mark()
        seconds, user, job = client.queue_job(queue)
        time.sleep(0.3)
        client.cancel(queue, job)
        time.sleep(0.5)
        counts.append(len(log.since(mark)))
    return statistics.median(counts)


def cpu_line(cups, bus, feeds, seconds, log):
    """The CPU of the feeds, of cupsd and of the bus over an idle stretch, and the requests
    cupsd answered meanwhile, by operation; gives the line, and the feeds' and cupsd's shares
    of a core in %."""
    pids = feeds.pids()
    mark = log.mark()
    own = sum(threads_cpu_seconds(pid) for pid in pids)
    scheduler = family_cpu_seconds(cups.process.pid)
    bus_own = threads_cpu_seconds(bus.process.pid)
    time.sleep(seconds)
    own = sum(threads_cpu_seconds(pid) for pid in pids) - own
    scheduler = family_cpu_seconds(cups.process.pid) - scheduler
    bus_own = threads_cpu_seconds(bus.process.pid) - bus_own
    operations = {}
    for _, operation in log.since(mark):
        operations[operation] = operations.get(operation, 0) + 1
    asked = ", ".join(f"{count} {operation}" for operation, count in
                      sorted(operations.items(), key=lambda item: -item[1])) or "none"
    share = lambda value: f"{value / seconds * 100:.4f}"  # noqa: E731
    return (f"  feeds together {share(own) if pids else '-'}, cupsd with its notifiers and "
            f"backends {share(scheduler)}, dbus-daemon {share(bus_own)}; requests: {asked}",
            own / seconds * 100, scheduler / seconds * 100)


def process_figures(pid):
    """(threads, open descriptors, VmRSS in kB) of a process, from /proc."""
    return (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")),
            rss_kib(pid))


def scheduler_restart_lines(cups, feeds, queues, summary):
    """cupsd stopped under the feeds (SIGTERM, as the test bed stops it) until every file shows
    StopPrinter, then started again until every file shows the queue Waiting."""
    watch = ShownWatch(feeds)
    for queue in queues:
        watch.expect(queue, shows_stop_printer)
    begun = time.monotonic()
    cups.stop()
    ended = time.monotonic() - begun
    stop_text = (shown_text(feeds, watch.latencies(RIGHT_SECONDS), "StopPrinter", "SIGTERM")
                 + f" (cupsd ended {ended:.3f} s after it)")
    cups.start()
    watch = ShownWatch(feeds)
    for queue in queues:
        watch.expect(queue, shows_waiting)
    start_text = shown_text(feeds, watch.latencies(RIGHT_SECONDS), "Waiting", "cupsd answered")
    summary["cupsd stopped, StopPrinter"] = stop_text
    summary["cupsd started, Waiting again"] = start_text
    return [f"  stopped: {stop_text}", f"  started again: {start_text}"]


def shown_text(feeds, taken, state, since):
    """How many files came to show the state and when the last did, and what the others show
    instead: their flags printing, stopPrinter, recharging and stopping, by how many."""
    shown = [value for value in taken.values() if value is not None]
    text = f"{len(shown)}/{len(taken)} files {state}"
    if shown:
        text += f", the last {max(shown):.3f} s after {since}"
    others = {}
    for queue in (queue for queue, value in taken.items() if value is None):
        values = feeds.values(queue)
        flags = (" ".join(values[flag] for flag in (PRINTING, STOP_PRINTER, RECHARGING, STOPPING))
                 if len(values) > 10 else "no file")
        others[flags] = others.get(flags, 0) + 1
    if others:
        text += "; the others' flags " + ", ".join(f"{flags} ({count})" for flags, count in
                                                   sorted(others.items(), key=lambda i: -i[1]))
    return text


def memory_lines(args, queues, folder, env, full, summary):
    """The room's feed's VmRSS, full (kB), against that of a feed of a tenth of its queues,
    and from the two the memory a queue costs."""
    small = Feeds(args.feed, "room", queues[:max(1, len(queues) // SMALL_ROOM_SHARE)],
                  os.path.join(folder, "small"), env)
    try:
        small.start_all()
        begun = time.monotonic()
        shown = wait_shown(small, {q: shows_waiting for q in small.queues},
                           {q: begun for q in small.queues}, RIGHT_SECONDS)
        time.sleep(3)
        rss = process_figures(small.pids()[0])[2]
    finally:
        small.stop_all()
    right = sum(1 for value in shown.values() if value is not None)
    per_queue = (full - rss) / (len(queues) - len(small.queues)) if len(queues) > 1 else 0
    text = (f"{full} kB at {len(queues)} queues, {rss} kB at {len(small.queues)} "
            f"({right} files right): {per_queue:.1f} kB a queue")
    summary["VmRSS, and a queue's share"] = text
    return [f"  {text}"]


def restart_lines(cups, client, feeds, queues):
    """The feed of the first queue (or the room's) ended and started again, by SIGTERM then
    SIGKILL; the changes at that queue after it."""
    lines = []
    queue = queues[0]
    key = queue if feeds.mode == "per-queue" else None
    for how in (signal.SIGTERM, signal.SIGKILL):
        feeds.stop(key, how)
        watched = [queue] if key else queues
        for each in watched:
            try:
                os.unlink(feeds.paths[each])
            except FileNotFoundError:
                pass
        feeds.start(key)
        begun = time.monotonic()
        shown = wait_shown(feeds, {each: lambda v: len(v) > 10 for each in watched},
                           {each: begun for each in watched})
        written = [value for value in shown.values() if value is not None]
        time.sleep(1)
        latencies = Latencies()
        # The room's feed watches them all: its first queue, and two more.
        changed = [queue] * 5 if key else [queue] * 3 + spread(queues, 2, 3)
        one_change_after_another(client, feeds, changed, latencies)
        lines.append(f"  after {signal.Signals(how).name}: files written again "
                     f"{len(written)}/{len(watched)}"
                     + (f" within {max(written):.3f} s" if written else "")
                     + f"; changes p50 / p95 / max {latencies.text()}; subscriptions "
                     + subscription_text(cups))
    return lines


def measure_mode(args, cups, bus, client, log, mode, told, queues, folder, commands_own):
    env = cups.env if told else dict(
        cups.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(folder, "no-bus"))
    title = {"none": "no feeds", "room": "one feed for the room",
             "per-queue": f"a feed each ({len(queues)})"}[mode]
    print(f"\n== {title}, {'told by the bus' if told else 'no bus for the feeds'} ==", flush=True)
    mode_folder = os.path.join(folder, f"{mode}-{'bus' if told else 'no-bus'}")
    error_log = os.path.join(cups.root, "log", "error_log")
    errors_before = os.path.getsize(error_log) if os.path.exists(error_log) else 0
    feeds = Feeds(args.feed, mode, queues, mode_folder, env)
    summary = {}
    try:
        begun = time.monotonic()
        feeds.start_all()
        if mode != "none":
            shown = wait_shown(feeds, {q: shows_waiting for q in queues},
                               {q: begun for q in queues}, RIGHT_SECONDS)
            text = shown_text(feeds, shown, "Waiting", "the feeds' start")
            print(f"every file right: {text}")
            summary["every file right at the start"] = text
        time.sleep(3)
        if mode != "none":
            figures = [process_figures(pid) for pid in feeds.pids()]
            threads, descriptors = (max(column) for column in list(zip(*figures))[:2])
            rss = sum(figure[2] for figure in figures)
            text = (f"{threads} / {descriptors}" + (" (the most of any feed)"
                                                    if len(figures) > 1 else ""))
            print(f"the feeds: threads / open descriptors {text}; VmRSS {rss} kB"
                  + (" together" if len(figures) > 1 else ""))
            summary["threads / descriptors"] = text
            if len(figures) > 1:
                summary["VmRSS"] = f"{rss} kB together"

        print(f"1. client commands, {args.runs} runs each (s): median / max, hung past "
              f"{args.timeout:g} s")
        timings = {name: [] for name in ("lp -d Q", "lpstat -o Q", "cancel JOB", "cupsenable Q",
                                         "ipptool get-printer-attributes")}
        for run in range(args.runs):
            queue = queues[(run * 7 + 3) % len(queues)]
            seconds, user, job = client.queue_job(queue)
            timings["lp -d Q"].append(seconds)
            timings["lpstat -o Q"].append(client.run("lpstat", "-o", queue)[0])
            timings["cancel JOB"].append(client.cancel(queue, job))
            timings["cupsenable Q"].append(client.run("cupsenable", queue)[0])
            timings["ipptool get-printer-attributes"].append(client.run(
                "ipptool", "-T", str(args.timeout),
                f"ipp://127.0.0.1:{cups.port}/printers/{queue}", "get-printer-attributes.test")[0])
            time.sleep(0.3)
        for name, values in timings.items():
            answered = [value for value in values if value is not None]
            hung = len(values) - len(answered)
            text = (f"{statistics.median(answered):.3f} / {max(answered):.3f}" if answered
                    else "-")
            print(f"  {name:32} {text:>15}   hung {hung}/{len(values)}")
            summary[name] = text + (f", {hung} hung" if hung else "")
        wait_for_no_jobs(client)

        held, waiting = cups.connections()
        subscriptions = subscription_text(cups)
        print(f"2. idle: cupsd holds {held} client connections ({waiting} more in its listen "
              f"backlog); subscriptions {subscriptions}; dbus notifiers {notifiers(cups)}")
        summary["connections"] = f"{held} (+{waiting} in the backlog)"
        summary["subscriptions"] = subscriptions

        print(f"3. requests in cupsd's access log, {WINDOW_SECONDS} s stretches, median of 3:")
        lines, totals = measure_requests(cups, client, feeds, queues, log)
        for line in lines:
            print(line)
        if totals:
            cost = totals["change"] - totals["quiet"]
            text = (f"{cost:.0f} ({totals['change']:.0f} in its {WINDOW_SECONDS} s less "
                    f"{totals['quiet']:.0f} of a quiet stretch), of which the commands' own "
                    f"{commands_own:.0f} and the feeds' {cost - commands_own:.0f}")
            print(f"  a change costs {text}")
            summary["requests a change costs"] = text

        if mode != "none":
            single, rows = Latencies(), Latencies()
            changed = [queues[(5 + number * 37) % len(queues)] for number in range(args.changes)]
            one_change_after_another(client, feeds, changed, single)
            for round_number in range(args.rounds):
                if not back_to_back(client, feeds,
                                    spread(queues, CHANGED_QUEUES_AT_ONCE, round_number * 3),
                                    rows):
                    break
            print(f"4. latency p50 / p95 / max: one change at a time {single.text()}; back to "
                  f"back at {CHANGED_QUEUES_AT_ONCE} queues {rows.text()}")
            summary["latency"] = single.text()
            summary["back to back"] = rows.text()
        wait_for_no_jobs(client)
        time.sleep(3)
        print(f"5. idle CPU over {args.idle:g} s, % of one core:")
        line, own, scheduler = cpu_line(cups, bus, feeds, args.idle, log)
        print(line)
        summary["idle CPU, % of a core"] = (
            f"{own:.4f} the feeds + {scheduler:.4f} cupsd with its notifiers = "
            f"{own + scheduler:.4f}")

        if mode != "none":
            print("6. the feed of the first queue (room: the room's feed) ended and started "
                  "again:")
            for line in restart_lines(cups, client, feeds, queues):
                print(line)
            wait_for_no_jobs(client)
            print("7. cupsd stopped under the feeds (SIGTERM) and started again:")
            for line in scheduler_restart_lines(cups, feeds, queues, summary):
                print(line)
        if mode == "room":
            print("8. the room's feed's resident memory, against a feed of a tenth of the "
                  "queues:")
            for line in memory_lines(args, queues, mode_folder, env, rss, summary):
                print(line)
    finally:
        feeds.stop_all()
    for line, count in sorted(feeds.lines().items(), key=lambda item: -item[1]):
        print(f"  feeds' stderr: {count} x {line}")
    if os.path.exists(error_log):
        with open(error_log, "rb") as f:
            f.seek(errors_before)
            new = f.read().decode(errors="replace").splitlines()
        kinds = {}
        for line in new:
            kind = re.sub(r"\d+", "N", line.split("] ", 1)[-1])
            kinds[kind] = kinds.get(kind, 0) + 1
        for kind, count in sorted(kinds.items(), key=lambda item: -item[1])[:8]:
            print(f"  cupsd's error_log: {count} x {kind}")
    clean_up_subscriptions(cups)
    return summary


def wait_for_no_jobs(client):
    """Cancels what is left of the jobs, and waits (within the timeout) until none is."""
    client.run("cancel", "-a")
    deadline = time.monotonic() + client.timeout
    while time.monotonic() < deadline:
        seconds, out = client.run("lpstat", "-o")
        if seconds is not None and not out.strip():
            return
        time.sleep(0.2)


def clean_up_subscriptions(cups):
    """Cancels any subscription that ended feeds left behind, so the next mode starts clean."""
    time.sleep(1)
    left = cups.subscriptions_if_answered() or {}
    for number in left:
        cups.cancel_subscription(number)
    if left:
        print(f"  ({len(left)} subscriptions left behind at cupsd, cancelled)")


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def supports_folders(feed):
    done = subprocess.run([feed, "--help"], capture_output=True, text=True)
    return "--folders" in done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--queues", type=int, default=100)
    parser.add_argument("--mode", action="append", choices=MODES + ("all",),
                        help="per-queue, room, none or all (default); may be repeated")
    bus_choice = parser.add_mutually_exclusive_group()
    bus_choice.add_argument("--bus", dest="told", action="store_const", const=[True])
    bus_choice.add_argument("--no-bus", dest="told", action="store_const", const=[False])
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--changes", type=int, default=20,
                        help="jobs queued and cancelled one at a time, at queues across the room")
    parser.add_argument("--rounds", type=int, default=2,
                        help=f"rounds of changes back to back at {CHANGED_QUEUES_AT_ONCE} queues")
    parser.add_argument("--runs", type=int, default=5, help="runs of each client command")
    parser.add_argument("--timeout", type=float, default=10,
                        help="seconds after which a client command counts as hung")
    parser.add_argument("--max-clients", type=int,
                        help="cupsd's MaxClients (default: cupsd's own, 100)")
    args = parser.parse_args()
    args.feed = os.path.join(args.build, "feed", "ScreenFeed")
    told_settings = args.told or [True, False]
    modes = [m for m in MODES if m in (args.mode or ["all"]) or "all" in (args.mode or ["all"])]
    if "room" in modes and not supports_folders(args.feed):
        print(f"room mode skipped: {args.feed} --help does not mention --folders")
        modes.remove("room")
    raise_descriptor_limit()
    # Ended as by Ctrl-C, so that everything started here is ended too; Ctrl-C itself even
    # when the benchmark was started with SIGINT ignored, as a shell does for a job in the
    # background.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, frame: sys.exit(128 + number))
    folder = tempfile.mkdtemp(prefix="feed-room-")
    os.chmod(folder, 0o755)
    bus = cups = None
    leftovers = {}
    try:
        bus = PrivateBus(os.path.join(folder, "bus")).start()
        as_root = os.geteuid() == 0
        cups = PrivateCups(os.path.join(folder, "cups"), bus=bus, notifier=as_root,
                           log_requests=True, max_clients=args.max_clients)
        data = os.path.join(folder, "job")
        with open(data, "w") as f:
            f.write("page\npage\n")
        os.chmod(data, 0o644)
        start = time.monotonic()
        queues = cups.add_queues([f"room{number:03d}" for number in range(args.queues)])
        cups.start()
        # Every job is held printing until it is cancelled.
        set_control(cups.control, "hold")
        print(f"{len(queues)} queues on one cupsd (MaxClients "
              f"{args.max_clients or '100, its own'}, MaxSubscriptions 100, its own), made in "
              f"{time.monotonic() - start:.1f} s; cupsd's dbus notifier "
              f"{'reaches the private bus' if as_root else 'does not reach the bus (not root)'}")
        client = Client(cups, data, args.timeout)
        log = AccessLog(cups)
        commands_own = commands_requests(client, log, queues[0])
        summaries = {}
        for told in told_settings:
            for mode in modes:
                summaries[(mode, told)] = measure_mode(args, cups, bus, client, log, mode, told,
                                                       queues, folder, commands_own)
                leftovers.update(descendants(cups.process.pid))
        print("\n== summary ==")
        rows = []
        for summary in summaries.values():
            rows.extend(key for key in summary if key not in rows)
        for (mode, told), summary in summaries.items():
            print(f"{mode}, {'bus' if told else 'no bus'}:")
            for row in rows:
                if row in summary:
                    print(f"  {row:32} {summary[row]}")
    finally:
        for process in STARTED:
            if process.poll() is None:
                process.kill()
                process.wait()
        if cups and cups.process:
            leftovers.update(descendants(cups.process.pid))
        if cups:
            cups.remove()
        kill_leftovers(leftovers)
        if bus:
            bus.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
