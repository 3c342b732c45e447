// ScreenFeed: main and its loop: ask the printer, write the status file when it changes, wait.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BusWatch.h"
#include "FeedStatus.h"
#include "FileWatch.h"
#include "MonotonicClock.h"
#include "PrinterQuery.h"
#include "QuestionPace.h"
#include "QueueDevice.h"
#include "StatusFile.h"
#include "StatusWriter.h"

namespace {

constexpr char kUsage[] = "Usage: ScreenFeed [--once] [--interval SECONDS] [--file PATH] [PRINTER]";
// An event reaches the file within the interval; each question costs the feed about 0.3 ms of
// CPU on a loopback connection, so this keeps it under 0.1% of a core when idle.
constexpr double kDefaultInterval = 0.4;
constexpr double kShortestInterval = 0.01;
constexpr double kLongestInterval = 3600;
constexpr mode_t kFileMode = 0644;
constexpr int kBadArgument = 2;
constexpr long kNanosecondsPerSecond = 1000000000L;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A stop signal ends the feed within this long, whatever the printer does.
constexpr double kStopGraceSeconds = 0.9;
// Of the grace, what cancelling the subscriptions, the queue's and its printer's, may take.
constexpr double kUnsubscribeSeconds = 0.25;
// After failures in a row the feed asks at most this seldom; a scheduler that is back is seen
// within it.
constexpr double kSlowestRetrySeconds = 1.5;
// Without a bus, the feed looks whether one has come this often; a look is one connect(2).
constexpr double kBusRetrySeconds = 2;

struct Options {
  bool once = false;
  double interval = kDefaultInterval;
  std::string file = kStatusFileName;
  std::string printer;
};

[[noreturn]] void badArgument(const std::string& what) {
  std::fprintf(stderr, "ScreenFeed: %s; %s\n", what.c_str(), kUsage);
  std::exit(kBadArgument);
}

void printHelp() {
  std::printf(
      "%s\n"
      "Keeps the screen's status file in step with a printer over IPP.\n\n"
      "  PRINTER              a CUPS queue, an ipp:// or ipps:// URI, or none for CUPS's "
      "default\n"
      "      --once           write the file once and exit: 1 when the printer does not "
      "answer\n"
      "      --interval SECONDS  time between questions to the printer (default %g)\n"
      "      --file PATH      the file to write (default %s)\n"
      "      --help           show this help and exit\n"
      "      --version        show the version and exit\n",
      kUsage, kDefaultInterval, kStatusFileName);
}

Options parseOptions(int argc, char** argv) {
  enum { kOnce = 1, kInterval, kFile, kHelp, kVersion };
  static const option kLong[] = {{"once", no_argument, nullptr, kOnce},
                                 {"interval", required_argument, nullptr, kInterval},
                                 {"file", required_argument, nullptr, kFile},
                                 {"help", no_argument, nullptr, kHelp},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  // The usage line is the one message for a bad argument, so getopt stays quiet.
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, "+", kLong, nullptr)) != -1;) {
    switch (choice) {
      case kOnce:
        options.once = true;
        break;
      case kInterval: {
        char* end = nullptr;
        errno = 0;
        options.interval = std::strtod(optarg, &end);
        if (errno != 0 || end == optarg || *end != '\0' || !std::isfinite(options.interval) ||
            options.interval < kShortestInterval || options.interval > kLongestInterval) {
          badArgument("--interval takes seconds from 0.01 to 3600, not '" + std::string(optarg) +
                      "'");
        }
        break;
      }
      case kFile:
        if (*optarg == '\0') badArgument("--file takes a path");
        options.file = optarg;
        break;
      case kHelp:
        printHelp();
        std::exit(0);
      case kVersion:
        std::printf("ScreenFeed %s\n", SCREEN_VERSION);
        std::exit(0);
      default:
        badArgument(optopt ? std::string("bad option -") + static_cast<char>(optopt)
                           : "bad option " + std::string(argv[optind - 1]));
    }
  }
  if (optind < argc) options.printer = argv[optind++];
  if (optind < argc)
    badArgument("one printer at most, not also '" + std::string(argv[optind]) + "'");
  return options;
}

timespec duration(double seconds) {
  double whole = std::floor(seconds);
  return {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * kNanosecondsPerSecond)};
}

// The file as the feed last left it, so that a file someone removed or changed is put back.
struct FileState {
  std::string written;
  bool failing = false;
  struct stat stamp {};
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void updateFile(const Options& options, const PrinterStatus& status, mode_t mode,
                FileState& file) {
  StatusText text;
  formatStatus(status, text);
  std::string bytes(text.view());
  struct stat now {};
  bool intact = stat(options.file.c_str(), &now) == 0 && sameFile(now, file.stamp);
  // A failed write is tried again on each pass, and said only when the failing begins.
  if (bytes == file.written && intact && !file.failing) return;
  int error = writeStatusFile(options.file, bytes, mode);
  if (error != 0 && !file.failing) {
    std::fprintf(stderr, "ScreenFeed: cannot write %s: %s\n", options.file.c_str(),
                 std::strerror(error));
  }
  file.failing = error != 0;
  if (error == 0) {
    file.written = bytes;
    if (stat(options.file.c_str(), &file.stamp) != 0) file.stamp = {};
  }
}

// The first stop signal, and the timer that ends the feed by it should a wait for the printer
// outlast the grace; both are touched by signal handlers.
volatile std::sig_atomic_t stopSignal = 0;
timer_t graceTimer;
bool haveGraceTimer = false;

void onStop(int signal) {
  if (stopSignal != 0) return;
  stopSignal = signal;
  if (haveGraceTimer) {
    itimerspec grace{};
    grace.it_value = duration(kStopGraceSeconds);
    timer_settime(graceTimer, 0, &grace, nullptr);
  } else {
    alarm(1);
  }
}

// Ends the feed by the signal at its default action, as if it had never been caught.
void raiseDefault(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

// The grace runs out only while the feed waits for the printer, never while it writes the
// file, so ending here leaves the file whole and no temporary file behind. A SIGALRM that
// someone sent before any stop signal means nothing.
void onGraceOver(int) {
  if (stopSignal != 0) raiseDefault(stopSignal);
}

// Stop signals are caught and kept blocked, but while the feed waits: between passes and for
// the printer's answers.
sigset_t catchStopSignals() {
  sigset_t caught;
  sigemptyset(&caught);
  for (int signal : kStopSignals) sigaddset(&caught, signal);
  sigaddset(&caught, SIGALRM);
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  haveGraceTimer = timer_create(CLOCK_MONOTONIC, &event, &graceTimer) == 0;
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = onStop;
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
  action.sa_handler = onGraceOver;
  sigaction(SIGALRM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return caught;
}

// Ends the feed as the signal would have ended it, so whoever started it sees why; the
// subscription is cancelled first, within the grace.
[[noreturn]] void endBy(int signal, PrinterQuery& query, QueueDevice* device,
                        const sigset_t& caught) {
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
  query.unsubscribe(kUnsubscribeSeconds);
  if (device != nullptr) device->unsubscribe(kUnsubscribeSeconds);
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  raiseDefault(signal);
  std::_Exit(1);
}

// The time to the next question: the interval, or longer after failures in a row, so that a
// printer that is away is asked less often, but never so seldom that its return goes unseen.
double nextWait(double interval, int failures) {
  double wait = interval;
  for (int i = 1; i < failures && wait < kSlowestRetrySeconds; ++i) wait *= 2;
  return std::max(interval, std::min(wait, kSlowestRetrySeconds));
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  const char* printerName =
      options.printer.empty() ? "the default printer" : options.printer.c_str();
  mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = kFileMode & ~mask;
  const sigset_t caught = catchStopSignals();
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, nullptr, &waiting);
  sigset_t open = waiting;
  for (int signal : kStopSignals) sigdelset(&open, signal);
  sigdelset(&open, SIGALRM);

  PrinterQuery query(options.printer, &stopSignal);
  // A queue of this machine's scheduler is told of its changes by the system bus, where there
  // is one, and asked only then; elsewhere, and while the bus is away, it is asked every
  // interval.
  const bool mayBeTold = !options.once && query.onThisMachine();
  BusWatch bus;
  QuestionPace pace(options.interval);
  bool saidAsking = false;
  double busTriedAt = -kBusRetrySeconds;
  // A queue's printer is asked too where it speaks IPP; a URI is the printer itself.
  std::unique_ptr<QueueDevice> device;
  if (!isPrinterUri(options.printer)) {
    device = std::make_unique<QueueDevice>(printerName, &stopSignal);
  }
  PrinterAttributes printer;
  std::vector<JobAttributes> jobs;
  PrinterStatus status = faultStatus({});
  FileState file;
  FileWatch fileWatch(options.file);
  bool answering = true;
  int failures = 0;
  double askedAt = 0;
  // The first pass asks at once; later ones when a change was signalled (the bus's hint, for
  // the queue and whatever the feed asks beside it) or when the feed's own time came.
  bool changeSignalled = true;
  bool due = true;
  bool deviceDue = false;
  for (;;) {
    if (mayBeTold && !bus.connected() && monotonicNow() - busTriedAt >= kBusRetrySeconds) {
      busTriedAt = monotonicNow();
      std::string why;
      if (!bus.open(why) && !saidAsking) {
        std::fprintf(stderr, "ScreenFeed: no system bus (%s): asking %s every %g s\n", why.c_str(),
                     printerName, options.interval);
        saidAsking = true;
      }
    }
    if (changeSignalled || due || deviceDue) {
      // The printer behind a queue may be due while the queue is not: it is then asked beside
      // the queue's last answer.
      const bool askQueue = changeSignalled || due;
      std::string error;
      query.setTold(bus.connected());
      sigprocmask(SIG_SETMASK, &open, nullptr);
      bool answered = askQueue ? query.ask(printer, jobs, error) : answering;
      if (answered && device) device->follow(printer, jobs);
      sigprocmask(SIG_SETMASK, &waiting, nullptr);
      if (askQueue) {
        askedAt = monotonicNow();
        pace.asked(askedAt);
      }
      // A pass cut short by a stop signal says nothing of the printer.
      if (stopSignal != 0) endBy(stopSignal, query, device.get(), caught);
      if (answered) {
        if (!answering) std::fprintf(stderr, "ScreenFeed: %s answers again\n", printerName);
        answering = true;
        failures = 0;
        status = device ? device->status(printer, jobs, status) : feedStatus(printer, jobs);
      } else {
        if (options.once || answering) {
          std::fprintf(stderr, "ScreenFeed: %s does not answer: %s\n", printerName, error.c_str());
        }
        if (options.once) return 1;
        answering = false;
        ++failures;
        status = faultStatus(status);
      }
      updateFile(options, status, mode, file);
      if (options.once) return file.failing ? 1 : 0;
    }

    // Told by the bus, the feed sleeps until a signal, the subscription's renewal, or the
    // scheduler closing the connection, as it does when it stops. A scheduler that does not
    // answer, and a file that cannot be written, are tried again each interval as without a bus;
    // so is a queue with a job printing, since its pages, and the printer behind it, go on
    // without a word on the bus.
    const bool told = bus.listening() && answering && !file.failing && !hasCurrentJob(jobs);
    double wake = told ? query.renewalDue() : askedAt + nextWait(options.interval, failures);
    wake = std::min({wake, pace.due(), bus.deadline()});
    if (device && answering) wake = std::min(wake, device->dueAt(options.interval));
    if (mayBeTold && !bus.connected()) wake = std::min(wake, busTriedAt + kBusRetrySeconds);
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int highest = -1;
    auto watch = [&](int fd, fd_set& set) {
      if (fd < 0 || fd >= FD_SETSIZE) return;
      FD_SET(fd, &set);
      highest = std::max(highest, fd);
    };
    if (bus.connected()) {
      if (bus.events() & POLLIN) watch(bus.fd(), readable);
      if (bus.events() & POLLOUT) watch(bus.fd(), writable);
    }
    const int connection = told ? query.connectionFd() : -1;
    watch(connection, readable);
    watch(fileWatch.fd(), readable);
    timespec wait{};
    if (std::isfinite(wake)) wait = duration(std::max(0.0, wake - monotonicNow()));
    pselect(highest + 1, &readable, &writable, nullptr, std::isfinite(wake) ? &wait : nullptr,
            &open);
    if (stopSignal != 0) endBy(stopSignal, query, device.get(), caught);

    const double woken = monotonicNow();
    // Someone else's change to the file is undone at once, without a question to the printer.
    if (fileWatch.fd() >= 0 && fileWatch.fd() < FD_SETSIZE && FD_ISSET(fileWatch.fd(), &readable)) {
      fileWatch.drain();
      updateFile(options, status, mode, file);
    }
    if (bus.connected()) {
      const bool wasListening = bus.listening();
      std::string why;
      if (bus.process(why)) pace.signalled(woken);
      if (!bus.connected()) {
        if (!saidAsking) {
          std::fprintf(stderr, "ScreenFeed: the system bus went away (%s): asking %s every %g s\n",
                       why.c_str(), printerName, options.interval);
          saidAsking = true;
        }
        busTriedAt = woken;
      } else if (!wasListening && bus.listening() && saidAsking) {
        std::fprintf(stderr, "ScreenFeed: the system bus is back: told of %s's changes\n",
                     printerName);
        saidAsking = false;
      }
    }
    changeSignalled = pace.pending() && woken >= pace.due();
    deviceDue = device && answering && woken >= device->dueAt(options.interval);
    due = (connection >= 0 && FD_ISSET(connection, &readable)) ||
          (told ? woken >= query.renewalDue()
                : woken >= askedAt + nextWait(options.interval, failures));
  }
}
