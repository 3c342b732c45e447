"""A private network printer for the feed's tests: Debian's snmpsimd on a loopback address of its
own, UDP port 161, serving a Printer MIB and Host Resources MIB of the test's making (two trays,
a toner, a waste tank, the device's state and its error bits) that the test changes, beside a
raw TCP sink on the same address's port 9100 that takes a queue's socket:// jobs. snmpsimd
answers only the community its data file is named by; it serves another port, and a relay on
port 161 passes each request on and counts it, since snmpsimd logs a get-bulk as one request a
row. What no real agent does on purpose is the test bed's own: answers forged to the requests the
relay sees (read_message, forged_answer), sent before the agent's from its port or another, and
floods of datagrams (Flood)."""

import functools
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import namedtuple

from private_daemon import PrivateDaemon, hold, let_go

SNMP_PORT = 161
# Where snmpsimd listens, behind the relay.
AGENT_PORT = 1161
SINK_PORT = 9100
START_SECONDS = 15
# hrDeviceStatus and hrPrinterStatus values.
RUNNING, DOWN = 2, 5
IDLE, PRINTING = 3, 4
# The bits of hrPrinterDetectedErrorState, the first octet's high bit first.
ERROR_BITS = {"lowPaper": 0, "noPaper": 1, "lowToner": 2, "noToner": 3, "doorOpen": 4,
              "jammed": 5, "offline": 6, "serviceRequested": 7, "inputTrayMissing": 8,
              "outputTrayMissing": 9, "markerSupplyMissing": 10, "outputNearFull": 11,
              "outputFull": 12, "inputTrayEmpty": 13, "overduePreventMaint": 14}
# The columns the MIB's rows fill, by their object identifiers.
TRAY_CAPACITY, TRAY_LEVEL = "1.3.6.1.2.1.43.8.2.1.9.1", "1.3.6.1.2.1.43.8.2.1.10.1"
SUPPLY = "1.3.6.1.2.1.43.11.1.1"
SUPPLY_CLASS, SUPPLY_TYPE, SUPPLY_CAPACITY, SUPPLY_LEVEL = 4, 5, 8, 9
CONSUMED, FILLED = 3, 4
TONER, WASTE_TONER = 3, 4
DEVICE_STATUS = "1.3.6.1.2.1.25.3.2.1.5.1"
PRINTER_STATUS, ERROR_STATE = "1.3.6.1.2.1.25.3.5.1.1.1", "1.3.6.1.2.1.25.3.5.1.2.1"


def snmpsimd():
    return shutil.which("snmpsimd")


@functools.cache
def agent_broken():
    """Why the installed snmpsimd cannot run at all, in its own last words, or None when it
    can: Debian 13's snmpsim 0.4.5 stops at its imports, as pyasn1 0.6 and Python 3.12 lack
    what it takes from them."""
    if not snmpsimd():
        return None
    said = subprocess.run([snmpsimd(), "--help"], capture_output=True, text=True,
                          timeout=START_SECONDS)
    output = (said.stdout + said.stderr).strip()
    if "Traceback" not in output:
        return None
    return f"snmpsimd cannot run here: {output.splitlines()[-1]}"


def port_refused():
    """Why this user may not serve port 161 on a loopback address, or None when it may."""
    if os.geteuid() == 0:
        return None
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        lowest = int(f.read())
    if lowest <= SNMP_PORT:
        return None
    return (f"port {SNMP_PORT} needs root here (net.ipv4.ip_unprivileged_port_start is "
            f"{lowest}), and the feed asks no other")


def free_address():
    """A loopback address whose SNMP, agent and sink ports are free, held as free_port holds a
    port, so that tests side by side each have a printer of their own."""
    for _ in range(200):
        address = f"127.0.{random.randint(1, 254)}.{random.randint(2, 254)}"
        if not hold(f"address {address}"):
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, socket.socket(
                    socket.AF_INET, socket.SOCK_DGRAM) as agent, socket.socket() as tcp:
                udp.bind((address, SNMP_PORT))
                agent.bind((address, AGENT_PORT))
                tcp.bind((address, SINK_PORT))
            return address
        except OSError:
            let_go(f"address {address}")
            continue
    raise AssertionError("no loopback address with ports 161 and 9100 free")


# The BER tags of the SNMP messages read and forged here.
INTEGER, OCTETS, NULL, OID, SEQUENCE = 0x02, 0x04, 0x05, 0x06, 0x30
GET_NEXT, RESPONSE, GET_BULK = 0xA1, 0xA2, 0xA5
END_OF_MIB_VIEW = 0x82
# What a forged answer says in each column the feed walks: paper 7777 of a tray of 10000, the
# toner at 1 of 100, the device running and the printer idle with no error.
FORGED_VALUES = {(1, 3, 6, 1, 2, 1, 43, 8, 2, 1, 9): (INTEGER, 10000),
                 (1, 3, 6, 1, 2, 1, 43, 8, 2, 1, 10): (INTEGER, 7777),
                 (1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 4): (INTEGER, CONSUMED),
                 (1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 5): (INTEGER, TONER),
                 (1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 8): (INTEGER, 100),
                 (1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 9): (INTEGER, 1),
                 (1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5): (INTEGER, RUNNING),
                 (1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1): (INTEGER, IDLE),
                 (1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2): (OCTETS, b"\0\0")}
# Where a forged answer's names stand: after the ones asked, as an agent's do; the ones asked
# themselves; or sysDescr.0, before any of them.
AFTER, ASKED, BEFORE = "after", "asked", "before"
SYS_DESCR = (1, 3, 6, 1, 2, 1, 1, 1, 0)

Message = namedtuple("Message", "version community command request_id names")


def ber_header(message, at):
    """A BER tag and length at the offset: the tag, where the value starts and where it ends."""
    tag, length, at = message[at], message[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(message[at:at + count], "big"), at + count
    return tag, at, at + length


def ber(tag, body):
    length = len(body)
    if length < 0x80:
        return bytes([tag, length]) + body
    octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(octets)]) + octets + body


def ber_integer(number):
    return ber(INTEGER, number.to_bytes(number.bit_length() // 8 + 1, "big", signed=True))


def ber_oid(numbers):
    body = bytearray([40 * numbers[0] + numbers[1]])
    for number in numbers[2:]:
        septets = [number & 0x7F]
        while number > 0x7F:
            number >>= 7
            septets.append(0x80 | (number & 0x7F))
        body += bytes(reversed(septets))
    return ber(OID, bytes(body))


def oid_numbers(body):
    numbers, number = [body[0] // 40, body[0] % 40], 0
    for octet in body[1:]:
        number = number << 7 | (octet & 0x7F)
        if not octet & 0x80:
            numbers.append(number)
            number = 0
    return tuple(numbers)


def read_message(data):
    """An SNMP v1 or v2c message: its version, community, command (the PDU's tag), request id
    and the names of its variables."""
    _, at, _ = ber_header(data, 0)
    _, start, at = ber_header(data, at)
    version = int.from_bytes(data[start:at], "big")
    _, start, at = ber_header(data, at)
    community = bytes(data[start:at])
    command, at, _ = ber_header(data, at)
    _, start, at = ber_header(data, at)
    request_id = int.from_bytes(data[start:at], "big", signed=True)
    for _ in range(2):
        _, _, at = ber_header(data, at)
    _, at, end = ber_header(data, at)
    names = []
    while at < end:
        _, binding, at = ber_header(data, at)
        _, start, stop = ber_header(data, binding)
        names.append(oid_numbers(data[start:stop]))
    return Message(version, community, command, request_id, names)


def forged_answer(request, community=None, names=AFTER):
    """An answer to the request's bytes with its version and id, from a sender that knows what
    the feed asks: in each place one row of FORGED_VALUES' column, then (for a get-bulk) the end
    of the view; with the request's community unless told another, and names where told."""
    message = read_message(request)
    rows = []
    for name in message.names:
        tag, value = FORGED_VALUES.get(name[:11], (NULL, None))
        row = {AFTER: name + (1, 1), ASKED: name, BEFORE: SYS_DESCR}[names]
        rows.append((row, ber_integer(value) if tag == INTEGER else
                     ber(tag, value if value is not None else b"")))
    if message.command == GET_BULK:
        rows += [(row, ber(END_OF_MIB_VIEW, b"")) for row, _ in rows]
    bindings = b"".join(ber(SEQUENCE, ber_oid(row) + value) for row, value in rows)
    pdu = ber(RESPONSE, ber_integer(message.request_id) + ber_integer(0) + ber_integer(0) +
              ber(SEQUENCE, bindings))
    said = message.community if community is None else community.encode()
    return ber(SEQUENCE, ber_integer(message.version) + ber(OCTETS, said) + pdu)


def other_request_id(message):
    """The SNMP message with the last octet of its request-id changed: the sequence, then the
    version and the community, then the PDU, whose first field is the request-id."""
    def header(at):
        # A BER tag and length: where the value starts and how long it is.
        length, at = message[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7F
            length, at = int.from_bytes(message[at:at + count], "big"), at + count
        return at, length

    at, _ = header(0)
    for _ in range(2):
        start, length = header(at)
        at = start + length
    at, _ = header(at)
    start, length = header(at)
    changed = bytearray(message)
    changed[start + length - 1] ^= 0x55
    return bytes(changed)


class Relay:
    """Port 161 at the address: each request passed on to snmpsimd from a socket of the
    requester's own, each answer back (with another request-id, while told so), and the
    requests counted and kept with their senders. While forgery is set, (make, socket or None),
    make(request) is sent to the requester before the request is passed on, from the socket or
    else from port 161."""

    def __init__(self, address):
        self.address = address
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.bind((address, SNMP_PORT))
        self.requests = 0
        self.seen = []
        self.forgery = None
        self.upstream = {}
        self.other_ids = False
        self.closed = False
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        while not self.closed:
            sockets = [self.listener, *self.upstream.values()]
            try:
                ready, _, _ = select.select(sockets, [], [], 0.1)
                for ready_socket in ready:
                    if ready_socket is self.listener:
                        data, sender = self.listener.recvfrom(65536)
                        self.requests += 1
                        self.seen.append((data, sender))
                        if self.forgery:
                            make, forger = self.forgery
                            (forger or self.listener).sendto(make(data), sender)
                        if sender not in self.upstream:
                            upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                            upstream.connect((self.address, AGENT_PORT))
                            self.upstream[sender] = upstream
                        self.upstream[sender].send(data)
                    else:
                        sender = next(k for k, v in self.upstream.items() if v is ready_socket)
                        try:
                            answer = ready_socket.recv(65536)
                            if self.other_ids:
                                answer = other_request_id(answer)
                            self.listener.sendto(answer, sender)
                        except ConnectionRefusedError:
                            # snmpsimd is not there: the request goes unanswered.
                            pass
            except (OSError, ValueError):
                if self.closed:
                    break
        self.listener.close()
        for upstream in self.upstream.values():
            upstream.close()

    def close(self):
        """Closes port 161, once the relay's thread has let go of it."""
        self.closed = True
        self.thread.join()


FLOOD_SENDER = """
import socket, sys, time
host, port, datagram = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
seconds, most = float(sys.argv[4]), int(sys.argv[5])
sender = (socket.socket(fileno=int(sys.argv[6])) if len(sys.argv) > 6 else
          socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
sent, end = 0, time.monotonic() + seconds
while sent < most and (sent % 1000 or time.monotonic() < end):
    try:
        sender.sendto(datagram, (host, port))
    except OSError:
        pass
    sent += 1
print(sent)
"""


class Flood:
    """Senders of one datagram at an address and port over and over, each a process of its own,
    from a port of its own or from the socket given; each stops by itself after the seconds, or
    at most most datagrams."""

    def __init__(self, target, datagram, seconds, senders=4, sock=None, most=10_000_000):
        extra = [str(sock.fileno())] if sock else []
        self.senders = [subprocess.Popen(
            [sys.executable, "-c", FLOOD_SENDER, target[0], str(target[1]), datagram.hex(),
             str(seconds), str(most), *extra], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            pass_fds=[sock.fileno()] if sock else []) for _ in range(senders)]

    def wait(self):
        """The datagrams each sender sent, once all have stopped."""
        return [int(sender.communicate()[0] or 0) for sender in self.senders]


class Sink:
    """Port 9100 at the address: takes each job's bytes and, while held, keeps the connection
    open after them, as a printer does while it prints, so that the job stays processing."""

    def __init__(self, address):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, SINK_PORT))
        self.listener.listen()
        self.hold = threading.Event()
        self.jobs = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._take, args=(connection,), daemon=True).start()

    def _take(self, connection):
        with connection:
            # The socket backend shuts its side when the job is sent.
            while connection.recv(65536):
                pass
            self.jobs += 1
            while self.hold.is_set() and not self.closed:
                time.sleep(0.05)

    def close(self):
        self.closed = True
        self.listener.close()


class PrivateAgent(PrivateDaemon):
    """snmpsimd and the sink on a loopback address of their own; start() and stop() may be
    called again and again, and the agent keeps its address, so that a queue on it finds it.
    stop() is by SIGKILL, and port 161 goes with it, as a printer switched off; the sink
    stays."""

    name = "snmpsimd"
    log_name = "agent.log"
    start_seconds = START_SECONDS
    killed_to_stop = True

    def __init__(self, community="public", root=None):
        super().__init__(root or tempfile.mkdtemp(prefix="feed-snmp-"))
        self.data = os.path.join(self.root, "data")
        self.cache = os.path.join(self.root, "cache")
        for folder in (self.data, self.cache):
            os.makedirs(folder, exist_ok=True)
        # snmpsimd drops to nobody when run as root: it reads the data and writes its index.
        for folder in (self.root, self.data):
            os.chmod(folder, 0o755)
        os.chmod(self.cache, 0o777)
        self.community = community
        self.address = free_address()
        self.uri = f"socket://{self.address}:{SINK_PORT}"
        self.sink = Sink(self.address)
        self.relay = None
        # Each tray's capacity and level, the toner's and the waste tank's.
        self.trays = {1: (250, 200), 2: (100, -2)}
        self.toner = (6000, 4500)
        self.waste = (100, 10)
        self.errors = set()
        # Records of the test's own, by object identifier, over the MIB's: (tag, value), or
        # None to leave the object out.
        self.raw = {}
        self.device_status = RUNNING
        self.printer_status = IDLE
        # snmpsimd sees a change by the data file's time, in whole seconds, against its index's:
        # each write moves the file's time a second on, past any index it made.
        self.stamp = int(time.time()) + 3600
        self._write()

    def _records(self):
        records = []
        for tray, (capacity, level) in self.trays.items():
            records += [(f"{TRAY_CAPACITY}.{tray}", 2, capacity),
                        (f"{TRAY_LEVEL}.{tray}", 2, level)]
        for index, (kind, kind_class, (capacity, level)) in enumerate(
                [(TONER, CONSUMED, self.toner), (WASTE_TONER, FILLED, self.waste)], start=1):
            records += [(f"{SUPPLY}.{SUPPLY_CLASS}.1.{index}", 2, kind_class),
                        (f"{SUPPLY}.{SUPPLY_TYPE}.1.{index}", 2, kind),
                        (f"{SUPPLY}.{SUPPLY_CAPACITY}.1.{index}", 2, capacity),
                        (f"{SUPPLY}.{SUPPLY_LEVEL}.1.{index}", 2, level)]
        bits = 0
        for error in self.errors:
            bits |= 0x8000 >> ERROR_BITS[error]
        records += [(DEVICE_STATUS, 2, self.device_status), (PRINTER_STATUS, 2, self.printer_status),
                    (ERROR_STATE, "4x", f"{bits:04x}")]
        records = [(oid, tag, value) for oid, tag, value in records if oid not in self.raw]
        records += [(oid, *record) for oid, record in self.raw.items() if record is not None]
        # snmpsimd walks the file in the order of its object identifiers.
        records.sort(key=lambda record: [int(part) for part in record[0].split(".")])
        return "".join(f"{oid}|{tag}|{value}\n" for oid, tag, value in records)

    def _write(self):
        path = os.path.join(self.data, f"{self.community}.snmprec")
        with open(path + ".new", "w") as f:
            f.write(self._records())
        os.chmod(path + ".new", 0o644)
        self.stamp += 1
        os.utime(path + ".new", (self.stamp, self.stamp))
        os.replace(path + ".new", path)

    def set(self, trays=None, toner=None, errors=None, device_status=None, printer_status=None,
            raw=None):
        """Changes what the MIB says: trays as {index: level} (a new index is a tray of 500,
        None takes a tray away),
        the toner's level, the error bits by name, the device's and the printer's status, and
        raw records as {oid: (tag, value) or None}, which stand until set again."""
        for tray, level in (trays or {}).items():
            if level is None:
                self.trays.pop(tray, None)
            else:
                self.trays[tray] = (self.trays.get(tray, (500, 0))[0], level)
        if raw is not None:
            self.raw = dict(raw)
        if toner is not None:
            self.toner = (self.toner[0], toner)
        if errors is not None:
            self.errors = set(errors)
        if device_status is not None:
            self.device_status = device_status
        if printer_status is not None:
            self.printer_status = printer_status
        self._write()

    def command(self):
        command = [snmpsimd(), f"--data-dir={self.data}", f"--cache-dir={self.cache}",
                   f"--agent-udpv4-endpoint={self.address}:{AGENT_PORT}"]
        if os.geteuid() == 0:
            command += ["--process-user=nobody", "--process-group=nogroup"]
        return command

    def answering(self):
        return self.said("Listening at UDP/IPv4 endpoint")

    def after_start(self):
        self.relay = Relay(self.address)

    def stop(self, kill=None):
        if self.relay:
            self.relay.close()
        self.relay = None
        super().stop(kill)

    def remove(self):
        self.stop()
        self.sink.close()
        let_go(f"address {self.address}")
        shutil.rmtree(self.root, ignore_errors=True)

    def requests(self):
        """How many requests have come to port 161 since the agent last started."""
        return self.relay.requests if self.relay else 0
