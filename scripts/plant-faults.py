#!/usr/bin/env python3
"""Plants one plausible fault at a time in a copy of src/ or feed/ and runs the fast suite on each.

Each fault is an exact search/replace on one file of src/ (the screen) or feed/ (the feed),
named by what it breaks. A fault
the suite still passes on "survived": either the tests miss a behaviour, or the fault changes
nothing a user can see (an equivalent fault), which the note on the run should say.

    scripts/plant-faults.py [--jobs N] [--only NAME-PART ...] [--keep] [--under DIR]

The repository is copied (its files as they stand, without build folders) into a scratch
folder per job under /tmp, built there once, and checked to pass the suite unchanged. Then
each fault is planted, rebuilt and tested, and the file put back. The suite runs in two
stages: the unit tests first, and only when they pass, the end-to-end modules, leaving out
the slow ones that add nothing here (the package and man page checks; the soak is not a
CTest test); a fault in the feed runs the feed's end-to-end tests alone, since the screen's
never run the feed. Each fault caught is listed with the tests that failed on it. A fault whose
search text is not in its file (the file has changed since) is listed as not planted.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

UNIT_TESTS = ["-E", "e2e|install|man_page"]
E2E_TESTS = ["-R", "e2e"]
FEED_E2E_TESTS = ["-R", "^feed[.]e2e[.]"]
SUITE_TIMEOUT = 900

# (name, file, search, replace): each search occurs exactly once in its file.
FAULTS = [
    # The reader.
    ("reader: chunk size halved", "src/StatusFile.cpp",
     "kChunkSize = 4096;", "kChunkSize = 2048;"),
    ("reader: a short read does not end the file", "src/StatusFile.cpp",
     "ended_ = static_cast<std::size_t>(count) < sizeof chunk_;", "ended_ = false;"),
    ("reader: a short read ends one byte early", "src/StatusFile.cpp",
     "ended_ = static_cast<std::size_t>(count) < sizeof chunk_;",
     "ended_ = static_cast<std::size_t>(count) <= sizeof chunk_;"),
    ("reader: end of file does not end the stream", "src/StatusFile.cpp",
     "    if (count <= 0) {\n      ended_ = true;",
     "    if (count <= 0) {\n      ended_ = false;"),
    ("reader: a failed read keeps no errno", "src/StatusFile.cpp",
     "if (count < 0) error_ = errno;", "if (count < 0) error_ = 0;"),
    ("reader: a failed read is not an end", "src/StatusFile.cpp",
     "if (count <= 0) {", "if (count == 0) {"),
    ("reader: a number cut by a failed read is taken", "src/StatusFile.cpp",
     "  if (in.error() != 0) return false;\n  field =",
     "  field ="),
    ("reader: a name cut by a failed read is taken", "src/StatusFile.cpp",
     "if (length == 0 || in.error() != 0) return false;", "if (length == 0) return false;"),
    ("reader: an empty name is taken", "src/StatusFile.cpp",
     "if (length == 0 || in.error() != 0) return false;", "if (in.error() != 0) return false;"),
    ("reader: whitespace starts at the backspace", "src/StatusFile.cpp",
     "byte >= '\\t' && byte <= '\\r'", "byte >= '\\b' && byte <= '\\r'"),
    ("reader: whitespace ends before the carriage return", "src/StatusFile.cpp",
     "byte >= '\\t' && byte <= '\\r'", "byte >= '\\t' && byte < '\\r'"),
    ("reader: whitespace runs on to 0x0E", "src/StatusFile.cpp",
     "byte >= '\\t' && byte <= '\\r'", "byte >= '\\t' && byte <= 0x0E"),
    ("reader: the space is not whitespace", "src/StatusFile.cpp",
     "return byte == ' ' || (", "return ("),
    ("reader: 0x85 and 0xA0 are whitespace", "src/StatusFile.cpp",
     "bool isSpace(int byte) { return ", "bool isSpace(int byte) { return byte == 0x85 || byte == 0xA0 || "),
    ("reader: digits stop before 9", "src/StatusFile.cpp",
     "byte >= '0' && byte <= '9'", "byte >= '0' && byte < '9'"),
    ("reader: lead bytes from 0x80", "src/StatusFile.cpp",
     "byte >= 0x81 && byte <= 0xFE", "byte >= 0x80 && byte <= 0xFE"),
    ("reader: lead bytes from 0x82", "src/StatusFile.cpp",
     "byte >= 0x81 && byte <= 0xFE", "byte >= 0x82 && byte <= 0xFE"),
    ("reader: lead bytes up to 0xFF", "src/StatusFile.cpp",
     "byte >= 0x81 && byte <= 0xFE", "byte >= 0x81 && byte <= 0xFF"),
    ("reader: lead bytes up to 0xFD", "src/StatusFile.cpp",
     "byte >= 0x81 && byte <= 0xFE", "byte >= 0x81 && byte < 0xFE"),
    ("reader: lead bytes from 0xA1 only", "src/StatusFile.cpp",
     "byte >= 0x81 && byte <= 0xFE", "byte >= 0xA1 && byte <= 0xFE"),
    ("reader: the sign is not skipped", "src/StatusFile.cpp",
     "    negative = byte == '-';\n    in.advance();", "    negative = byte == '-';"),
    ("reader: a plus sign is not a sign", "src/StatusFile.cpp",
     "if (byte == '+' || byte == '-') {", "if (byte == '-') {"),
    ("reader: the limit is one larger", "src/StatusFile.cpp",
     "if (magnitude > limit) return false;", "if (magnitude > limit + 1) return false;"),
    ("reader: the limit is one smaller", "src/StatusFile.cpp",
     "if (magnitude > limit) return false;", "if (magnitude >= limit) return false;"),
    ("reader: the negative limit is INT32_MAX", "src/StatusFile.cpp",
     "negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX",
     "negative ? std::int64_t{INT32_MAX} : INT32_MAX"),
    ("reader: no leading whitespace skipped before a number", "src/StatusFile.cpp",
     "bool readInteger(ByteStream& in, std::int32_t& field) {\n  skipSpace(in);",
     "bool readInteger(ByteStream& in, std::int32_t& field) {"),
    ("reader: the run stops at kNameMax - 1", "src/StatusFile.cpp",
     "if (length == kNameMax) {", "if (length == kNameMax - 1) {"),
    ("reader: a long run is not skipped", "src/StatusFile.cpp",
     "      tooLong = true;\n      continue;", "      tooLong = true;\n      break;"),
    ("reader: a long run is never cut at a character", "src/StatusFile.cpp",
     "  if (tooLong) {\n    std::size_t cut", "  if (false) {\n    std::size_t cut"),
    ("reader: the cut lets a character end at byte 24", "src/StatusFile.cpp",
     "if (cut + width > kNameMax) break;", "if (cut + width > kNameMax + 1) break;"),
    ("reader: the cut drops a character that ends at byte 23", "src/StatusFile.cpp",
     "if (cut + width > kNameMax) break;", "if (cut + width >= kNameMax) break;"),
    ("reader: the cut counts every byte as one", "src/StatusFile.cpp",
     "width = isLeadByte(run[cut]) ? 2 : 1;", "width = 1;"),
    ("reader: the cut looks at the last byte only", "src/StatusFile.cpp",
     "  if (tooLong) {\n    std::size_t cut = 0;\n    for (std::size_t width; cut < length; cut += width) {\n      width = isLeadByte(run[cut]) ? 2 : 1;\n      if (cut + width > kNameMax) break;\n    }\n    length = cut;\n  }",
     "  if (tooLong && isLeadByte(run[length - 1])) --length;"),
    ("reader: the cut applies to names that fit", "src/StatusFile.cpp",
     "  if (tooLong) {\n    std::size_t cut", "  if (true) {\n    std::size_t cut"),
    ("reader: no terminating zero", "src/StatusFile.cpp",
     "  field[length] = '\\0';\n", ""),
    ("reader: the user name is not read", "src/StatusFile.cpp",
     "readName(in, status.userName) && ", ""),
    ("reader: the last field is not read", "src/StatusFile.cpp",
     " &&\n         readInteger(in, status.nextPapers);", ";"),
    ("reader: the file is not closed", "src/StatusFile.cpp",
     "  ::close(fd);\n  return error;", "  return error;"),
    ("reader: an open error is not given", "src/StatusFile.cpp",
     "if (fd < 0) return errno;", "if (fd < 0) return 0;"),
    ("reader: the end of the file takes errno as it stands", "src/StatusFile.cpp",
     "if (count < 0) error_ = errno;", "if (count <= 0) error_ = errno;"),
    ("reader: the read error is dropped", "src/StatusFile.cpp",
     "  readFields(in, status);\n  return in.error();", "  readFields(in, status);\n  return 0;"),
    # The panel.
    ("panel: waiting also while recharging", "src/StatusPanel.cpp",
     "if (!printing && !stopping && !recharging) return", "if (!printing && !stopping) return"),
    ("panel: printing while stopping", "src/StatusPanel.cpp",
     "if (printing && !stopping) return PrinterState::Printing;",
     "if (printing) return PrinterState::Printing;"),
    ("panel: recharging while printing", "src/StatusPanel.cpp",
     "if (recharging && !printing) return", "if (recharging) return"),
    ("panel: stop printer while printing", "src/StatusPanel.cpp",
     "if (!printing && stopPrinter) return", "if (stopPrinter) return"),
    ("panel: a flag is set only when it is 1", "src/StatusPanel.cpp",
     "const bool printing = status.printing != 0;", "const bool printing = status.printing == 1;"),
    ("panel: a negative flag is clear", "src/StatusPanel.cpp",
     "const bool stopping = status.stopping != 0;", "const bool stopping = status.stopping > 0;"),
    ("panel: the paper width is 2", "src/StatusPanel.cpp",
     "rightAligned(status.paperAmount, 3)", "rightAligned(status.paperAmount, 2)"),
    ("panel: the user field is 7 wide", "src/StatusPanel.cpp",
     "shownName(status.userName, 8)", "shownName(status.userName, 7)"),
    ("panel: padding one short", "src/StatusPanel.cpp",
     "  if (length < width) field.append(kBlanks.substr(0, width - length));\n  field.append({digits",
     "  if (length < width) field.append(kBlanks.substr(0, width - length - 1));\n  field.append({digits"),
    ("panel: a name as long as the field is padded", "src/StatusPanel.cpp",
     "  std::size_t length = strnlen(name, sizeof name);\n  Field field;\n  if (length < width)",
     "  std::size_t length = strnlen(name, sizeof name);\n  Field field;\n  if (length <= width)"),
    ("panel: an empty user name is not padded", "src/StatusPanel.cpp",
     "sizeof name);\n  Field field;\n  if (length < width)",
     "sizeof name);\n  Field field;\n  if (length > 0 && length < width)"),
    ("panel: an empty next name shows a blank", "src/StatusPanel.cpp",
     "sizeof name);\n  Field field;\n  if (length < width)",
     "sizeof name);\n  Field field;\n  if (length == 0 && width == 0) field.push(' ');\n"
     "  if (length < width)"),
    ("panel: the buffer holds 470 bytes", "src/StatusPanel.h",
     "kPanelCapacity = 1024;", "kPanelCapacity = 470;"),
    ("panel: 0x1F is not a control byte", "src/StatusPanel.cpp",
     "return byte < 0x20 || byte == 0x7F;", "return byte < 0x1F || byte == 0x7F;"),
    ("panel: DEL is not a control byte", "src/StatusPanel.cpp",
     "return byte < 0x20 || byte == 0x7F;", "return byte < 0x20;"),
    ("panel: bytes above 0x7F are control bytes", "src/StatusPanel.cpp",
     "return byte < 0x20 || byte == 0x7F;", "return byte < 0x20 || byte >= 0x7F;"),
    ("panel: a name keeps one byte less", "src/StatusPanel.cpp",
     "for (std::size_t i = 0; i < length; ++i) {", "for (std::size_t i = 0; i + 1 < length; ++i) {"),
    ("panel: rows end without a newline", "src/StatusPanel.cpp",
     "  for (std::string_view piece : pieces) panel.append(piece);\n  panel.push('\\n');",
     "  for (std::string_view piece : pieces) panel.append(piece);"),
    ("panel: no state line for stopping", "src/StatusPanel.cpp",
     "  if (state != PrinterState::None) {", "  if (state < PrinterState::Stopping) {"),
    ("panel: the read error is never shown", "src/StatusPanel.cpp",
     "if (readError != 0) appendRow", "if (false) appendRow"),
    ("panel: a short write is not continued", "src/StatusPanel.cpp",
     "bytes.remove_prefix(static_cast<std::size_t>(count));", "return 0;"),
    ("panel: EAGAIN ends the screen", "src/StatusPanel.cpp",
     "} else if (errno == EAGAIN || errno == EWOULDBLOCK) {", "} else if (false) {"),
    ("panel: EINTR ends the screen", "src/StatusPanel.cpp",
     "} else if (errno != EINTR) {", "} else {"),
    ("screen: an end signal exits with status 0", "src/ScreenInterface.cpp",
     "  handleSignal(signal, SIG_DFL);\n  raise(signal);", "  _exit(0);\n  raise(signal);"),
    ("text: the capacity is never checked", "src/FixedText.h",
     "    if (size < Capacity) bytes[size++] = byte;", "    bytes[size++] = byte;"),
    ("text: append writes nothing", "src/FixedText.h",
     "    std::copy_n(text.data(), count, bytes.data() + size);\n", ""),
    # The time line.
    ("time: the zone file's size is not compared", "src/NowTime.cpp",
     " && a.st_size == b.st_size", ""),
    ("time: the zone file's mtime is not compared", "src/NowTime.cpp",
     "sameTime(a.st_mtim, b.st_mtim) && ", ""),
    ("time: the zone file's ctime is not compared", "src/NowTime.cpp",
     " && sameTime(a.st_ctim, b.st_ctim)", ""),
    ("time: the zone file's times are compared to the second", "src/NowTime.cpp",
     "a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec", "a.tv_sec == b.tv_sec"),
    ("time: the zone file's inode is not compared", "src/NowTime.cpp",
     " && a.st_ino == b.st_ino", ""),
    ("time: the zone is never reloaded", "src/NowTime.cpp",
     "  seen = now;\n  reloadZoneFile();", "  seen = now;"),
    ("time: the cached second is always used", "src/NowTime.cpp",
     "if (now && now == shownSecond_ && !zoneChanged) return shownText_;",
     "if (shownSecond_) return shownText_;"),
    ("time: the cache ignores a zone change", "src/NowTime.cpp",
     "if (now && now == shownSecond_ && !zoneChanged)", "if (now && now == shownSecond_)"),
    ("time: a failed clock keeps the cache", "src/NowTime.cpp",
     "    shownSecond_.reset();\n", ""),
    ("time: the month from 0", "src/NowTime.cpp",
     "time.tm_mon + 1,", "time.tm_mon,"),
    # The loop and its signals.
    ("loop: the grace is ten times longer", "src/ScreenInterface.cpp",
     "kGraceNanoseconds = 200'000'000;", "kGraceNanoseconds = 999'999'999;"),
    ("loop: SIGHUP is not an end signal", "src/ScreenInterface.cpp",
     "{SIGINT, SIGQUIT, SIGTERM, SIGHUP}", "{SIGINT, SIGQUIT, SIGTERM}"),
    ("loop: handlers restart system calls", "src/ScreenInterface.cpp",
     "  action.sa_handler = handler;\n", "  action.sa_handler = handler;\n  action.sa_flags = SA_RESTART;\n"),
    ("loop: an ignored end signal is caught", "src/ScreenInterface.cpp",
     "if (given.sa_handler == SIG_IGN) return false;", ""),
    ("loop: the shell's signal death is not passed on", "src/ScreenInterface.cpp",
     "    endSignal = WTERMSIG(status);\n", ""),
    ("loop: any signal that ended the shell ends the screen", "src/ScreenInterface.cpp",
     " && sigismember(&caughtEndSignals, WTERMSIG(status))", ""),
    ("loop: a later signal replaces the first", "src/ScreenInterface.cpp",
     "if (endSignal == 0) endSignal = signal;", "endSignal = signal;"),
    ("loop: no end before the clear", "src/ScreenInterface.cpp",
     "  const TimeText timeText = formatNowTime();\n  if (endSignal != 0) endBySignal(endSignal);",
     "  const TimeText timeText = formatNowTime();"),
    ("loop: no end after the draw", "src/ScreenInterface.cpp",
     "  cancelGrace();\n  if (endSignal != 0) endBySignal(endSignal);", "  cancelGrace();"),
    ("loop: no grace while drawing", "src/ScreenInterface.cpp",
     "  if (endSignal != 0 || suspendAsked) startGrace();", ""),
    ("loop: Ctrl-Z is not blocked for the shell", "src/ScreenInterface.cpp",
     "sigprocmask(SIG_BLOCK, &suspendKey, &running);", "sigprocmask(SIG_BLOCK, nullptr, &running);"),
    ("loop: a stopped shell is waited for without WUNTRACED", "src/ScreenInterface.cpp",
     "waitpid(child, &status, WUNTRACED)", "waitpid(child, &status, 0)"),
    ("loop: suspend does not catch Ctrl-Z again", "src/ScreenInterface.cpp",
     "  sigprocmask(SIG_SETMASK, &before, nullptr);\n  handleSignal(SIGTSTP, noteSignal);",
     "  sigprocmask(SIG_SETMASK, &before, nullptr);"),
    ("loop: a lost output is ignored", "src/ScreenInterface.cpp",
     "  if (writeError != 0) endForLostOutput(writeError);\n", ""),
    ("loop: the lost output exits 0", "src/ScreenInterface.cpp",
     "  _exit(1);\n}", "  _exit(0);\n}"),
    ("loop: the grace does not end a stalled draw", "src/ScreenInterface.cpp",
     "  if (drawing && endSignal != 0) endBySignal(endSignal);", ""),
    # The feed.
    ("feed: a tray of unknown level counts its -1 or -2", "feed/FeedStatus.cpp",
     "      if (level && *level >= 0) {", "      if (level) {"),
    ("feed: the scheduler gone keeps the current user", "feed/FeedStatus.cpp",
     "  setNoName(status.userName);\n  setNoName(status.nextName);\n  status.stopping = 1;",
     "  setNoName(status.nextName);\n  status.stopping = 1;"),
    ("feed: the scheduler gone shows Stopping, not StopPrinter", "feed/FeedStatus.cpp",
     "  status.stopping = 1;\n  status.stopPrinter = 1;\n  return status;\n}\n\nPrinterStatus "
     "queueAndDeviceStatus", "  status.stopping = 1;\n  return status;\n}\n\nPrinterStatus "
     "queueAndDeviceStatus"),
    ("feed: an SNMP answer of another community is taken", "feed/SnmpPrinterBehind.cpp",
     "static_cast<u_char>(a) == b; })) {\n    return false;\n  }",
     "static_cast<u_char>(a) == b; })) {\n  }"),
    ("feed: an SNMP answer that is not the request's is taken", "feed/SnmpPrinterBehind.cpp",
     "  if (!printer->answersRequest(*pdu)) return 0;", ""),
    ("feed: the idle SNMP printer looked at every 0.5 s", "feed/SnmpPrinterBehind.h",
     "kIdleSnmpSeconds = 2;", "kIdleSnmpSeconds = 0.5;"),
    ("feed: a signal from any user of the bus is trusted", "feed/BusWatch.cpp",
     "  if (uid == 0 || uid == geteuid()) return true;", "  return true;"),
    ("feed: the room asks every queue on every signal", "feed/QueueRoom.cpp",
     "      if (queue->concerned(keys, news.unnamed)) queue->signalled(now);",
     "      queue->signalled(now);"),
    ("feed: a scheduler gone shown on the first panel alone", "feed/QueueRoom.cpp",
     "    for (auto& queue : queues_) queue->show(false);",
     "    if (!queues_.empty()) queues_.front()->show(false);"),
    ("feed: a device of another kind asked over IPP, on a thread", "feed/DeviceJob.cpp",
     "  return DeviceKind::kNotIpp;", "  return DeviceKind::kIpp;"),
    ("feed: a rival's job done at the printer loses its place among the printer's jobs",
     "feed/DeviceJob.cpp", "(!jobIsDone(job) || rivals.size() > 1)", "!jobIsDone(job)"),
    ("feed: a printer at work on jobs not asked, once the queue's job ended, prints",
     "feed/FeedStatus.cpp", "endingUnseen = device.printer.state == kPrinterProcessing;",
     "endingUnseen = false;"),
    ("feed: a forged flood never makes the rules name their senders", "feed/BusWatch.cpp",
     "    if (forgedHeard_ && scopedUntil_ == 0 && !tooManySenders_) {",
     "    if (false) {"),
]


def run(command, cwd, timeout=None):
    """Runs a command quietly; gives whether it succeeded."""
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return False
    return done.returncode == 0


def failed_tests(command, cwd, timeout):
    """Runs ctest; gives the names of the tests that failed (empty when all passed), or None
    when ctest itself did not finish or failed without naming a test."""
    try:
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode == 0:
        return []
    # ctest ends with "The following tests FAILED:" and a line a test: "  12 - name (Failed)".
    listed = done.stdout.partition("The following tests FAILED:")[2]
    names = [line.split(" - ", 1)[1].rsplit(" (", 1)[0]
             for line in listed.splitlines() if " - " in line]
    return names or None


def copy_repository(scratch):
    """Copies the repository's files as they stand, tracked and new, without build folders."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=REPO, check=True, capture_output=True).stdout
    for path in filter(None, listed.decode().split("\0")):
        source = os.path.join(REPO, path)
        if not os.path.lexists(source):
            continue
        target = os.path.join(scratch, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def suite(build, e2e_tests=E2E_TESTS):
    """Builds and runs the fast suite; gives None when it passes, or what failed."""
    if not run(["cmake", "--build", build, "-j", "4"], build, timeout=SUITE_TIMEOUT):
        return "does not build"
    ctest = ["ctest", "-j", "4", "--timeout", "300"]
    for stage, tests in (("unit tests", UNIT_TESTS), ("end-to-end tests", e2e_tests)):
        failed = failed_tests(ctest + tests, build, SUITE_TIMEOUT)
        if failed is None:
            return stage
        if failed:
            return "%s: %s" % (stage, ", ".join(failed))
    return None


def prepare(scratch):
    copy_repository(scratch)
    build = os.path.join(scratch, "build")
    if not run(["cmake", "-S", scratch, "-B", build, "-DBUILD_TESTING=ON"], scratch):
        sys.exit("plant-faults: cmake failed in " + scratch)
    failed = suite(build)
    if failed is not None:
        sys.exit("plant-faults: the unchanged copy in %s fails: %s" % (scratch, failed))
    return build


def plant(scratch, build, fault):
    """Plants the fault, runs the suite and puts the file back; gives the outcome."""
    name, relative, search, replace = fault
    path = os.path.join(scratch, relative)
    with open(path) as source:
        original = source.read()
    if original.count(search) != 1:
        return "not planted (%d matches)" % original.count(search)
    try:
        with open(path, "w") as source:
            source.write(original.replace(search, replace))
        failed = suite(build, FEED_E2E_TESTS if relative.startswith("feed/") else E2E_TESTS)
    finally:
        with open(path, "w") as source:
            source.write(original)
    return "SURVIVED" if failed is None else "caught by " + failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=3, help="copies that plant faults at once")
    parser.add_argument("--only", nargs="*", default=[], help="faults whose name holds one of these")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    parser.add_argument("--under", help="the folder for the scratch folders (the system's "
                        "temporary folder unless given)")
    args = parser.parse_args()
    faults = [f for f in FAULTS if not args.only or any(part in f[0] for part in args.only)]
    jobs = max(1, min(args.jobs, len(faults)))
    scratches = [tempfile.mkdtemp(prefix="plant-faults-", dir=args.under) for _ in range(jobs)]
    for scratch in scratches:
        # The feed's tests run it as nobody too, who must reach the build inside.
        os.chmod(scratch, 0o755)
    print("planting %d faults with %d copies in %s" % (len(faults), jobs, ", ".join(scratches)),
          flush=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            builds = list(pool.map(prepare, scratches))
        free = list(zip(scratches, builds))
        outcomes = {}

        def work(fault):
            scratch, build = free.pop()
            try:
                outcome = plant(scratch, build, fault)
            finally:
                free.append((scratch, build))
            print("%-60s %s" % (fault[0], outcome), flush=True)
            outcomes[fault[0]] = outcome

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(work, faults))
    finally:
        if not args.keep:
            for scratch in scratches:
                shutil.rmtree(scratch, ignore_errors=True)
    survived = [name for name, outcome in outcomes.items() if outcome == "SURVIVED"]
    skipped = [name for name, outcome in outcomes.items() if outcome.startswith("not planted")]
    print("\n%d planted, %d caught, %d survived, %d not planted" % (
        len(faults) - len(skipped), len(faults) - len(skipped) - len(survived), len(survived),
        len(skipped)))
    for name in survived:
        print("survived: " + name)
    for name in skipped:
        print("not planted: %s (%s)" % (name, outcomes[name]))


if __name__ == "__main__":
    main()
