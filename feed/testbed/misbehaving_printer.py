"""A small IPP Everywhere printer at /ipp/print on a loopback port, for the feed's tests and
benchmarks: it answers what a printer answers (its state and supplies, its jobs, ippget
subscriptions and their events), and misbehaves on purpose in the ways real printers do, one
behaviour at a time. A test changes its state while it runs and reads back what it was sent.

Run alone it serves until Ctrl-C, for a look with ipptool:
  misbehaving_printer.py [--port PORT] [--behaviour NAME=VALUE ...]
"""

import argparse
import select
import socket
import struct
import threading
import time
from dataclasses import dataclass, field, fields, replace
from typing import NamedTuple

# Delimiter tags: the attribute groups of RFC 8010 section 3.5.1.
OPERATION_GROUP = 0x01
JOB_GROUP = 0x02
END_OF_ATTRIBUTES = 0x03
PRINTER_GROUP = 0x04
UNSUPPORTED_GROUP = 0x05
SUBSCRIPTION_GROUP = 0x06
EVENT_NOTIFICATION_GROUP = 0x07

# Value tags, RFC 8010 section 3.5.2; the first three are out of band and carry no value.
UNSUPPORTED = 0x10
UNKNOWN = 0x12
NO_VALUE = 0x13
INTEGER = 0x21
BOOLEAN = 0x22
ENUM = 0x23
OCTET_STRING = 0x30
BEGIN_COLLECTION = 0x34
END_COLLECTION = 0x37
TEXT = 0x41
NAME = 0x42
KEYWORD = 0x44
URI = 0x45
URI_SCHEME = 0x46
CHARSET = 0x47
NATURAL_LANGUAGE = 0x48
MIME_MEDIA_TYPE = 0x49
MEMBER_NAME = 0x4A
OUT_OF_BAND = (UNSUPPORTED, UNKNOWN, NO_VALUE)
STRING_TAGS = (TEXT, NAME, KEYWORD, URI, URI_SCHEME, CHARSET, NATURAL_LANGUAGE, MIME_MEDIA_TYPE,
               MEMBER_NAME)

OPERATIONS = {
    0x0009: "Get-Job-Attributes",
    0x000A: "Get-Jobs",
    0x000B: "Get-Printer-Attributes",
    0x0016: "Create-Printer-Subscriptions",
    0x0018: "Get-Subscription-Attributes",
    0x0019: "Get-Subscriptions",
    0x001A: "Renew-Subscription",
    0x001B: "Cancel-Subscription",
    0x001C: "Get-Notifications",
}
OPERATION_CODES = {name: code for code, name in OPERATIONS.items()}

OK = 0x0000
BAD_REQUEST = 0x0400
NOT_FOUND = 0x0406
SERVER_ERROR_BUSY = 0x0507
OPERATION_NOT_SUPPORTED = 0x0501
VERSION_NOT_SUPPORTED = 0x0503

IDLE, PROCESSING, STOPPED = 3, 4, 5
JOB_PENDING, JOB_HELD, JOB_PROCESSING, JOB_STOPPED = 3, 4, 5, 6
JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED = 7, 8, 9
RESOURCE = "/ipp/print"
EVENTS_SUPPORTED = ("printer-state-changed", "printer-config-changed", "printer-media-changed",
                    "printer-stopped", "job-created", "job-completed", "job-state-changed",
                    "job-progress")
# An event of the first kind is one of the second kind too, as PAPPL and cupsd send them.
ALSO = {"job-created": ("job-state-changed",), "job-completed": ("job-state-changed",),
        "printer-stopped": ("printer-state-changed",)}
EVENTS_KEPT = 100
DEFAULT_LEASE = 3600
# What any client is given before the server gives up on it, so no thread outlives a test long.
CLIENT_TIMEOUT = 60


class Attribute(NamedTuple):
    """One attribute: its name, its value tag, and its values (None for an out-of-band tag; a
    dict of member name to Attribute for a collection)."""
    name: str
    tag: int
    values: tuple


class Typed(NamedTuple):
    """A value given with a type of the test's choosing, in place of the one the printer uses."""
    tag: int
    values: tuple = (None,)


def attribute(name, tag, *values):
    return Attribute(name, tag, tuple(values))


def _value_bytes(tag, value):
    if tag in OUT_OF_BAND:
        return b""
    if tag in (INTEGER, ENUM):
        return struct.pack(">i", value)
    if tag == BOOLEAN:
        return b"\x01" if value else b"\x00"
    if isinstance(value, bytes):
        return value
    return value.encode("utf-8")


def _encode_attribute(out, item):
    for i, value in enumerate(item.values):
        name = item.name.encode() if i == 0 else b""
        if item.tag == BEGIN_COLLECTION:
            out += struct.pack(">BH", BEGIN_COLLECTION, len(name)) + name + b"\0\0"
            for member in value.values():
                data = member.name.encode()
                out += struct.pack(">BHH", MEMBER_NAME, 0, len(data)) + data
                _encode_attribute(out, member._replace(name=""))
            out += struct.pack(">BHH", END_COLLECTION, 0, 0)
            continue
        data = _value_bytes(item.tag, value)
        out += struct.pack(">BH", item.tag, len(name)) + name + struct.pack(">H", len(data)) + data


def encode(code, request_id, groups, version=(2, 0)):
    """An IPP message: version, operation or status code, request id, and (group tag, attributes)
    pairs, each attribute's further values sent as additional values of it."""
    out = bytearray(struct.pack(">BBHi", version[0], version[1], code, request_id))
    for group, attributes in groups:
        out.append(group)
        for item in attributes:
            _encode_attribute(out, item)
    out.append(END_OF_ATTRIBUTES)
    return bytes(out)


class Message(NamedTuple):
    version: tuple
    code: int
    request_id: int
    groups: list
    data: bytes

    def group(self, tag):
        """The attributes of the first group of the tag, by name."""
        return next(({a.name: a for a in attributes} for g, attributes in self.groups if g == tag),
                    {})

    def all_groups(self, tag):
        return [{a.name: a for a in attributes} for g, attributes in self.groups if g == tag]


class IppError(Exception):
    pass


def _decode_value(tag, data):
    if tag in OUT_OF_BAND:
        return None
    if tag in (INTEGER, ENUM):
        if len(data) != 4:
            raise IppError(f"an integer of {len(data)} bytes")
        return struct.unpack(">i", data)[0]
    if tag == BOOLEAN:
        return data != b"\x00"
    if tag in STRING_TAGS:
        return data.decode("utf-8", errors="replace")
    return bytes(data)


def decode(data):
    """The message in data, which may go on with a document after the attributes."""
    if len(data) < 9:
        raise IppError("shorter than an IPP header")
    major, minor, code, request_id = struct.unpack(">BBHi", data[:8])
    at, groups = 8, []
    stack = []  # the collections being read, innermost last: (dict, member name)

    def take(count):
        nonlocal at
        if at + count > len(data):
            raise IppError("cut short")
        piece = data[at:at + count]
        at += count
        return piece

    while True:
        tag = take(1)[0]
        if tag == END_OF_ATTRIBUTES:
            break
        if tag < 0x10:
            groups.append((tag, []))
            continue
        if not groups:
            raise IppError("a value before any group")
        name = take(struct.unpack(">H", take(2))[0]).decode("utf-8", errors="replace")
        value_data = take(struct.unpack(">H", take(2))[0])
        attributes = groups[-1][1]
        if stack:
            members, member = stack[-1]
            if tag == END_COLLECTION:
                stack.pop()
                continue
            if tag == MEMBER_NAME:
                stack[-1] = (members, value_data.decode())
                continue
            if tag == BEGIN_COLLECTION:
                inner = {}
                members[member] = attribute(member, BEGIN_COLLECTION, inner)
                stack.append((inner, None))
                continue
            old = members.get(member)
            value = _decode_value(tag, value_data)
            members[member] = (old._replace(values=old.values + (value,)) if old and not name
                               else attribute(member, tag, value))
            continue
        if tag == BEGIN_COLLECTION:
            inner = {}
            value = inner
            stack.append((inner, None))
        else:
            value = _decode_value(tag, value_data)
        if name:
            attributes.append(attribute(name, tag, value))
        elif attributes:
            attributes[-1] = attributes[-1]._replace(values=attributes[-1].values + (value,))
        else:
            raise IppError("an additional value with no attribute before it")
    return Message((major, minor), code, request_id, groups, bytes(data[at:]))


@dataclass
class Behaviour:
    """How the printer misbehaves; each field off by default, where it acts as a good printer."""
    # Never send "100 Continue", even to a request that waits for it; the answer comes anyway.
    no_continue: bool = False
    # Close a keep-alive connection that has been idle this many seconds, as cupsd's Timeout.
    idle_close: float = 0
    # Answer every request with a body that never ends: attributes that look right, for ever.
    endless_body: bool = False
    # Send each answer one byte at a time, one every this many seconds.
    trickle: float = 0
    # Answer "200 OK", then header lines without end, one every this many seconds (None: off;
    # 0: as fast as the connection takes them), each of the field named so, or X-Line-N.
    endless_headers: float = None
    endless_field: str = None
    # Read each request and never answer it, keeping the connection open.
    silent: bool = False
    # Get-Notifications answers the events after the sequence number asked, as PAPPL does;
    # False answers from the one asked on, as cupsd does.
    events_after_asked: bool = True
    # Answer these operations, by name, with this status instead.
    refuse: dict = field(default_factory=dict)


@dataclass
class Subscription:
    id: int
    user: str
    events: tuple
    lease: int
    expires: float
    next_sequence: int = 1
    events_kept: list = field(default_factory=list)


class Job:
    """A job as the printer lists it; any attribute may be replaced with a Typed value."""

    def __init__(self, job_id, user, state=JOB_PENDING, impressions=1, completed=0, priority=50):
        self.id = job_id
        self.values = {"job-id": job_id, "job-state": state, "job-priority": priority,
                       "job-originating-user-name": user, "job-impressions": impressions,
                       "job-impressions-completed": completed, "job-name": f"job {job_id}"}

    TAGS = {"job-id": INTEGER, "job-state": ENUM, "job-priority": INTEGER,
            "job-originating-user-name": NAME, "job-impressions": INTEGER,
            "job-impressions-completed": INTEGER, "job-name": NAME}

    @property
    def state(self):
        return self.values["job-state"]

    def attributes(self, uri):
        found = {"job-uri": attribute("job-uri", URI, f"{uri}/{self.id}"),
                 "job-printer-uri": attribute("job-printer-uri", URI, uri)}
        for name, value in self.values.items():
            if value is None:
                continue
            if isinstance(value, Typed):
                found[name] = Attribute(name, value.tag, tuple(value.values))
            else:
                found[name] = attribute(name, self.TAGS[name], value)
        return found


class _Reader:
    """A connection's bytes, buffered so that a wait for the next request sees what is held."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the client")
        self.buffer += chunk

    def wait(self, seconds):
        if self.buffer:
            return True
        return bool(select.select([self.sock], [], [], seconds)[0])

    def line(self):
        while b"\n" not in self.buffer:
            if len(self.buffer) > 65536:
                raise ConnectionError("a header line too long")
            self._fill()
        end = self.buffer.index(b"\n") + 1
        text = bytes(self.buffer[:end])
        del self.buffer[:end]
        return text.decode("latin-1").rstrip("\r\n")

    def read(self, count):
        while len(self.buffer) < count:
            self._fill()
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data


class MisbehavingPrinter:
    """The printer, serving from start() to stop() on a thread of its own and one a connection."""

    def __init__(self, behaviour=None, port=0):
        self.behaviour = behaviour or Behaviour()
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.uri = f"ipp://127.0.0.1:{self.port}{RESOURCE}"
        self.started = time.monotonic()
        self.stopping = threading.Event()
        self.sockets = set()
        self.threads = []
        # The printer as it is now.
        self.state = IDLE
        self.reasons = ["none"]
        self.ink = 75
        self.paper = 100
        self.jobs = []
        # Printer attributes in place of the printer's own, by name; None leaves one out.
        self.replaced = {}
        # What it was sent and what it made: for a test to check.
        self.requests = []  # (connection number, operation name, operation attributes)
        self.connections = 0
        self.idle_closes = 0
        self.trickles = {}  # connection number: when its trickle began
        self.bytes_sent = 0
        self.subscriptions = {}
        self.subscriptions_made = 0
        self.subscriptions_cancelled = 0
        self.most_subscriptions = 0
        self.next_subscription = 1

    def start(self):
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self.threads.append(thread)
        return self

    def stop(self):
        self.stopping.set()
        # Closing a socket does not wake a thread blocked in its accept(); shutting it down does.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for sock in list(self.sockets):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self.threads:
            thread.join(timeout=5)

    # The control a test uses.

    def behave(self, **changes):
        """Changes how the printer behaves from the next request on."""
        with self.lock:
            self.behaviour = replace(self.behaviour, **changes)

    def set(self, *, event=None, job_id=0, **changes):
        """Changes the printer's state (state, reasons, ink, paper, jobs, replaced) and, unless
        event is None, tells its subscribers with an event of that kind about it."""
        with self.lock:
            for name, value in changes.items():
                if not hasattr(self, name) or name not in ("state", "reasons", "ink", "paper",
                                                           "jobs", "replaced"):
                    raise TypeError(f"no such part of the printer: {name}")
                setattr(self, name, list(value) if name in ("reasons", "jobs") else value)
            if event is not None:
                self._add_event(event, job_id)

    def active_subscriptions(self, user=None):
        with self.lock:
            self._expire()
            return [s for s in self.subscriptions.values() if user is None or s.user == user]

    def trickle_ages(self):
        """How long each answer being trickled has been going, in seconds."""
        with self.lock:
            return [time.monotonic() - began for began in self.trickles.values()]

    def operations(self):
        with self.lock:
            return [name for _, name, _ in self.requests]

    # Events and subscriptions.

    def _expire(self):
        now = time.monotonic()
        for number in [n for n, s in self.subscriptions.items() if s.lease and s.expires < now]:
            del self.subscriptions[number]

    def _add_event(self, kind, job_id):
        now = time.monotonic()
        self._expire()
        for sub in self.subscriptions.values():
            matching = [k for k in (kind, *ALSO.get(kind, ())) if k in sub.events]
            if not matching:
                continue
            groups = [
                attribute("notify-subscription-id", INTEGER, sub.id),
                attribute("notify-sequence-number", INTEGER, sub.next_sequence),
                attribute("notify-subscribed-event", KEYWORD, matching[0]),
                attribute("notify-text", TEXT, f"{kind}"),
                attribute("notify-charset", CHARSET, "utf-8"),
                attribute("notify-natural-language", NATURAL_LANGUAGE, "en"),
                attribute("notify-printer-uri", URI, self.uri),
                attribute("printer-up-time", INTEGER, self._up_time()),
                attribute("printer-name", NAME, "misbehaving"),
                attribute("printer-state", ENUM, self.state),
                attribute("printer-state-reasons", KEYWORD, *self.reasons),
                attribute("printer-is-accepting-jobs", BOOLEAN, True),
            ]
            if job_id:
                job = next((j for j in self.jobs if j.id == job_id), None)
                groups += [attribute("notify-job-id", INTEGER, job_id),
                           attribute("job-state", ENUM, job.state if job else JOB_CANCELED),
                           attribute("job-state-reasons", KEYWORD,
                                     "none" if job else "job-canceled-by-user")]
            sub.events_kept.append((sub.next_sequence, now, groups))
            del sub.events_kept[:-EVENTS_KEPT]
            sub.next_sequence += 1

    def _up_time(self):
        return int(time.monotonic() - self.started) + 1

    # What the printer says.

    def _printer_attributes(self):
        supply = ("index=1;class=supplyThatIsConsumed;type=toner;unit=percent;"
                  f"level={self.ink};maxcapacity=100;").encode()
        tray = ("type=sheetFeedAutoRemovableTray;mediafeed=0;mediaxfeed=0;maxcapacity=250;"
                f"level={self.paper};status=0;name=Tray 1;").encode()
        media = {"media-size": attribute("media-size", BEGIN_COLLECTION, {
            "x-dimension": attribute("x-dimension", INTEGER, 21000),
            "y-dimension": attribute("y-dimension", INTEGER, 29700)})}
        found = [
            attribute("printer-uri-supported", URI, self.uri),
            attribute("uri-security-supported", KEYWORD, "none"),
            attribute("uri-authentication-supported", KEYWORD, "none"),
            attribute("printer-name", NAME, "misbehaving"),
            attribute("printer-info", TEXT, "A printer that misbehaves"),
            attribute("printer-location", TEXT, "the test"),
            attribute("printer-more-info", URI, f"http://127.0.0.1:{self.port}/"),
            attribute("printer-make-and-model", TEXT, "Misbehaving Printer"),
            attribute("printer-state", ENUM, self.state),
            attribute("printer-state-reasons", KEYWORD, *self.reasons),
            attribute("printer-state-message", TEXT, ""),
            attribute("printer-is-accepting-jobs", BOOLEAN, True),
            attribute("printer-up-time", INTEGER, self._up_time()),
            attribute("queued-job-count", INTEGER,
                      sum(j.state < JOB_CANCELED for j in self.jobs)),
            attribute("marker-names", NAME, "Black Toner"),
            attribute("marker-types", KEYWORD, "toner"),
            attribute("marker-colors", NAME, "#000000"),
            attribute("marker-levels", INTEGER, self.ink),
            attribute("marker-low-levels", INTEGER, 10),
            attribute("marker-high-levels", INTEGER, 100),
            attribute("printer-supply", OCTET_STRING, supply),
            attribute("printer-supply-description", TEXT, "Black Toner"),
            attribute("printer-input-tray", OCTET_STRING, tray),
            attribute("operations-supported", ENUM, 0x0002, 0x0004, 0x0008, *OPERATIONS),
            attribute("ipp-versions-supported", KEYWORD, "1.1", "2.0"),
            attribute("charset-configured", CHARSET, "utf-8"),
            attribute("charset-supported", CHARSET, "utf-8"),
            attribute("natural-language-configured", NATURAL_LANGUAGE, "en"),
            attribute("generated-natural-language-supported", NATURAL_LANGUAGE, "en"),
            attribute("document-format-default", MIME_MEDIA_TYPE, "application/octet-stream"),
            attribute("document-format-supported", MIME_MEDIA_TYPE, "application/octet-stream",
                      "image/pwg-raster"),
            attribute("compression-supported", KEYWORD, "none"),
            attribute("pdl-override-supported", KEYWORD, "attempted"),
            attribute("media-col-default", BEGIN_COLLECTION, media),
            attribute("notify-events-supported", KEYWORD, *EVENTS_SUPPORTED),
            attribute("notify-events-default", KEYWORD, "job-completed"),
            attribute("notify-pull-method-supported", KEYWORD, "ippget"),
            attribute("notify-lease-duration-default", INTEGER, DEFAULT_LEASE),
            attribute("ippget-event-life", INTEGER, 60),
        ]
        by_name = {a.name: a for a in found}
        for name, typed in self.replaced.items():
            if typed is None:
                by_name.pop(name, None)
            else:
                by_name[name] = Attribute(name, typed.tag, tuple(typed.values))
        return by_name

    # Operations: each takes the request and gives (status, groups after the operation group).

    def _get_printer_attributes(self, request, user):
        wanted = _requested(request)
        attributes = self._printer_attributes()
        if wanted is not None:
            attributes = {n: a for n, a in attributes.items() if n in wanted}
        return OK, [(PRINTER_GROUP, list(attributes.values()))]

    def _get_jobs(self, request, user):
        operation = request.group(OPERATION_GROUP)
        which = _first(operation, "which-jobs", "not-completed")
        limit = _first(operation, "limit", 0)
        wanted = _requested(request) or {"job-id", "job-uri"}
        if which == "completed":
            jobs = [j for j in self.jobs if j.state >= JOB_CANCELED]
        elif which == "all":
            jobs = list(self.jobs)
        else:
            jobs = [j for j in self.jobs if j.state < JOB_CANCELED]
        if limit:
            jobs = jobs[:limit]
        groups = []
        for job in jobs:
            attributes = job.attributes(self.uri)
            groups.append((JOB_GROUP, [a for n, a in attributes.items()
                                       if "all" in wanted or n in wanted]))
        return OK, groups

    def _get_job_attributes(self, request, user):
        job_id = _first(request.group(OPERATION_GROUP), "job-id", 0)
        job = next((j for j in self.jobs if j.id == job_id), None)
        if job is None:
            return NOT_FOUND, []
        wanted = _requested(request)
        return OK, [(JOB_GROUP, [a for n, a in job.attributes(self.uri).items()
                                 if wanted is None or "all" in wanted or n in wanted])]

    def _create_printer_subscriptions(self, request, user):
        groups = []
        for asked in request.all_groups(SUBSCRIPTION_GROUP):
            if _first(asked, "notify-pull-method", "") != "ippget":
                groups.append((SUBSCRIPTION_GROUP, [
                    attribute("notify-status-code", ENUM, 0x040B)]))
                continue
            lease = _first(asked, "notify-lease-duration", DEFAULT_LEASE)
            events = asked["notify-events"].values if "notify-events" in asked else (
                "job-completed",)
            number = self.next_subscription
            self.next_subscription += 1
            self.subscriptions[number] = Subscription(number, user, tuple(events), lease,
                                                      time.monotonic() + lease)
            self.subscriptions_made += 1
            self._expire()
            self.most_subscriptions = max(self.most_subscriptions, len(self.subscriptions))
            groups.append((SUBSCRIPTION_GROUP, [
                attribute("notify-subscription-id", INTEGER, number),
                attribute("notify-lease-duration", INTEGER, lease)]))
        if not groups:
            return BAD_REQUEST, []
        return OK, groups

    def _subscription(self, request):
        self._expire()
        number = _first(request.group(OPERATION_GROUP), "notify-subscription-id", 0)
        return self.subscriptions.get(number)

    def _subscription_attributes(self, sub):
        return [attribute("notify-subscription-id", INTEGER, sub.id),
                attribute("notify-printer-uri", URI, self.uri),
                attribute("notify-subscriber-user-name", NAME, sub.user),
                attribute("notify-events", KEYWORD, *sub.events),
                attribute("notify-pull-method", KEYWORD, "ippget"),
                attribute("notify-lease-duration", INTEGER, sub.lease),
                attribute("notify-sequence-number", INTEGER, sub.next_sequence - 1)]

    def _get_subscription_attributes(self, request, user):
        sub = self._subscription(request)
        if sub is None:
            return NOT_FOUND, []
        return OK, [(SUBSCRIPTION_GROUP, self._subscription_attributes(sub))]

    def _get_subscriptions(self, request, user):
        self._expire()
        mine = _first(request.group(OPERATION_GROUP), "my-subscriptions", False)
        subs = [s for s in self.subscriptions.values() if not mine or s.user == user]
        if not subs:
            return NOT_FOUND, []
        return OK, [(SUBSCRIPTION_GROUP, self._subscription_attributes(s)) for s in subs]

    def _renew_subscription(self, request, user):
        sub = self._subscription(request)
        if sub is None:
            return NOT_FOUND, []
        sub.lease = _first(request.group(SUBSCRIPTION_GROUP), "notify-lease-duration",
                           DEFAULT_LEASE)
        sub.expires = time.monotonic() + sub.lease
        return OK, [(SUBSCRIPTION_GROUP, [attribute("notify-lease-duration", INTEGER, sub.lease)])]

    def _cancel_subscription(self, request, user):
        sub = self._subscription(request)
        if sub is None:
            return NOT_FOUND, []
        del self.subscriptions[sub.id]
        self.subscriptions_cancelled += 1
        return OK, []

    def _get_notifications(self, request, user):
        self._expire()
        operation = request.group(OPERATION_GROUP)
        numbers = operation["notify-subscription-ids"].values if (
            "notify-subscription-ids" in operation) else ()
        sequences = operation["notify-sequence-numbers"].values if (
            "notify-sequence-numbers" in operation) else ()
        if not numbers:
            return BAD_REQUEST, []
        groups = []
        for i, number in enumerate(numbers):
            sub = self.subscriptions.get(number)
            if sub is None:
                return NOT_FOUND, []
            asked = sequences[i] if i < len(sequences) else 0
            for sequence, _, event in sub.events_kept:
                if sequence > asked or (sequence == asked and
                                        not self.behaviour.events_after_asked):
                    groups.append((EVENT_NOTIFICATION_GROUP, event))
        return OK, groups

    # HTTP.

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
                self.sockets.add(sock)
            thread = threading.Thread(target=self._serve, args=(sock, number), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _serve(self, sock, number):
        reader = _Reader(sock)
        try:
            while not self.stopping.is_set():
                idle = self.behaviour.idle_close or CLIENT_TIMEOUT
                if not reader.wait(idle):
                    if self.behaviour.idle_close:
                        with self.lock:
                            self.idle_closes += 1
                    return
                if not self._one_request(sock, reader, number):
                    return
        except (ConnectionError, OSError, IppError):
            return
        finally:
            with self.lock:
                self.sockets.discard(sock)
            sock.close()

    def _one_request(self, sock, reader, number):
        """Reads one HTTP request and answers it; gives whether the connection stays open."""
        request_line = reader.line()
        while request_line == "":
            request_line = reader.line()
        method, _, _ = request_line.partition(" ")
        headers = {}
        while (line := reader.line()) != "":
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        behaviour = self.behaviour
        keep = headers.get("connection", "").lower() != "close"
        if method != "POST":
            body = b"A printer for tests: POST IPP to " + RESOURCE.encode() + b"\n"
            head = (f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n")
            sock.sendall(head.encode() + (body if method != "HEAD" else b""))
            return keep
        if headers.get("expect", "").lower() == "100-continue" and not behaviour.no_continue:
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(reader.line().split(";")[0], 16)
                if size == 0:
                    while reader.line() != "":
                        pass
                    break
                body += reader.read(size)
                reader.line()
        else:
            body = reader.read(int(headers.get("content-length", "0")))
        request = decode(bytes(body))
        answer = self._answer(request, number, behaviour)
        if behaviour.silent:
            # Until the client gives up and closes the connection.
            while not self.stopping.is_set():
                if select.select([sock], [], [], 0.05)[0] and not sock.recv(65536):
                    break
            return False
        if behaviour.endless_headers is not None:
            self._send_endless_headers(sock, behaviour.endless_headers, behaviour.endless_field)
            return False
        if behaviour.endless_body:
            self._send_endless(sock, request)
            return False
        head = ("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                f"Content-Length: {len(answer)}\r\n"
                f"Connection: {'Keep-Alive' if keep else 'close'}\r\n\r\n").encode()
        if behaviour.trickle:
            self._send_trickle(sock, number, head + answer, behaviour.trickle)
            return False
        sock.sendall(head + answer)
        with self.lock:
            self.bytes_sent += len(head) + len(answer)
        return keep

    def _answer(self, request, number, behaviour):
        operation = request.group(OPERATION_GROUP)
        name = OPERATIONS.get(request.code, f"0x{request.code:04x}")
        user = _first(operation, "requesting-user-name", "anonymous")
        with self.lock:
            self.requests.append((number, name, operation))
            if request.version[0] not in (1, 2):
                status, groups = VERSION_NOT_SUPPORTED, []
            elif name in behaviour.refuse:
                status, groups = behaviour.refuse[name], []
            elif request.code not in OPERATIONS:
                status, groups = OPERATION_NOT_SUPPORTED, []
            elif _first(operation, "attributes-charset", None) is None:
                status, groups = BAD_REQUEST, []
            else:
                handler = getattr(self, "_" + name.lower().replace("-", "_"))
                status, groups = handler(request, user)
        head = [attribute("attributes-charset", CHARSET, "utf-8"),
                attribute("attributes-natural-language", NATURAL_LANGUAGE, "en")]
        if status != OK:
            head.append(attribute("status-message", TEXT, f"{name}: status 0x{status:04x}"))
        if name == "Get-Notifications" and status == OK:
            head.append(attribute("notify-get-interval", INTEGER, 1))
        return encode(status, request.request_id, [(OPERATION_GROUP, head), *groups],
                      version=(min(request.version[0], 2), request.version[1]))

    def _send_endless(self, sock, request):
        """A chunked answer whose printer group goes on for ever with one more reason, and more."""
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        start = encode(OK, request.request_id, [(OPERATION_GROUP, [
            attribute("attributes-charset", CHARSET, "utf-8"),
            attribute("attributes-natural-language", NATURAL_LANGUAGE, "en")])])[:-1]
        start += bytes([PRINTER_GROUP]) + encode(0, 0, [(0, [
            attribute("printer-state-reasons", KEYWORD, "none")])])[9:-1]
        more = bytearray()
        while len(more) < 65536:
            more += struct.pack(">BHH", KEYWORD, 0, 4) + b"none"
        pieces = [start] + [bytes(more)] * 1
        while not self.stopping.is_set():
            for piece in pieces:
                sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                with self.lock:
                    self.bytes_sent += len(piece)
            pieces = [bytes(more)]

    def _send_endless_headers(self, sock, seconds, name):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n")
        line = 0
        while not self.stopping.is_set():
            line += 1
            header = b"%s: %s\r\n" % (name.encode() if name else b"X-Line-%d" % line, b"x" * 40)
            sock.sendall(header)
            with self.lock:
                self.bytes_sent += len(header)
            if seconds and self.stopping.wait(seconds):
                return

    def _send_trickle(self, sock, number, data, seconds):
        with self.lock:
            self.trickles[number] = time.monotonic()
        try:
            for i in range(len(data)):
                sock.sendall(data[i:i + 1])
                with self.lock:
                    self.bytes_sent += 1
                if self.stopping.wait(seconds):
                    return
        finally:
            with self.lock:
                del self.trickles[number]


def _first(attributes, name, default):
    found = attributes.get(name)
    return found.values[0] if found and found.values else default


def _requested(request):
    found = request.group(OPERATION_GROUP).get("requested-attributes")
    if found is None:
        return None
    values = set(found.values)
    return None if "all" in values else values


def main():
    parser = argparse.ArgumentParser(description="A misbehaving IPP printer for the feed's tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--behaviour", action="append", default=[],
                        help="a field of Behaviour, as NAME=VALUE, e.g. no_continue=1")
    parser.add_argument("--job", action="append", default=[],
                        help="a processing job as USER:PAGES, then pending ones")
    args = parser.parse_args()
    behaviour = Behaviour()
    kinds = {f.name: f.type for f in fields(Behaviour)}
    for item in args.behaviour:
        name, _, value = item.partition("=")
        kind = kinds[name]
        setattr(behaviour, name, bool(int(value)) if kind is bool else kind(value))
    printer = MisbehavingPrinter(behaviour, args.port).start()
    jobs = []
    for i, item in enumerate(args.job):
        user, _, pages = item.partition(":")
        jobs.append(Job(i + 1, user, JOB_PROCESSING if i == 0 else JOB_PENDING, int(pages or 1)))
    if jobs:
        printer.set(jobs=jobs, state=PROCESSING)
    print(printer.uri, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        printer.stop()


if __name__ == "__main__":
    main()
