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
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BusSource.h"
#include "ClockWatch.h"
#include "FileWatch.h"
#include "MonotonicClock.h"
#include "PrinterQuery.h"
#include "PrinterSource.h"
#include "QueueDevice.h"
#include "SnmpPrinter.h"
#include "StatusFile.h"
#include "StatusKeeper.h"
#include "SubscriptionRenewal.h"
#include "WakeSource.h"

namespace {

constexpr char kUsage[] = "Usage: ScreenFeed [--once] [--interval SECONDS] [--file PATH] [PRINTER]";
// An event reaches the file within the interval; each question costs the feed about 0.3 ms of
// CPU on a loopback connection, so this keeps it under 0.1% of a core when idle.
constexpr double kDefaultInterval = 0.4;
constexpr double kShortestInterval = 0.01;
constexpr double kLongestInterval = 3600;
constexpr mode_t kFileMode = 0644;
constexpr int kBadArgument = 2;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A stop signal ends the feed within this long, whatever the printer does.
constexpr double kStopGraceSeconds = 0.9;
// Of the grace, what cancelling the subscriptions, the queue's and its printer's, may take.
constexpr double kUnsubscribeSeconds = 0.25;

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
      "Keeps the screen's status file in step with a printer over IPP, and with the printer\n"
      "behind a socket:// or lpd:// queue over SNMP.\n\n"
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
    grace.it_value = timespecOf(kStopGraceSeconds);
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
// subscriptions, the queue's and its printer's, are cancelled first, within the grace.
[[noreturn]] void endBy(int signal, PrinterSource& printer, QueueDevice* device,
                        const sigset_t& caught) {
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
  // The printer behind the queue cancels its own while the queue's is cancelled.
  if (device != nullptr) device->quit(kUnsubscribeSeconds);
  printer.unsubscribe(kUnsubscribeSeconds);
  if (device != nullptr) device->finish(kUnsubscribeSeconds);
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  raiseDefault(signal);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  const std::string printerName = options.printer.empty() ? "the default printer" : options.printer;
  mode_t mask = umask(0);
  umask(mask);
  const sigset_t caught = catchStopSignals();
  sigset_t open;
  sigprocmask(SIG_SETMASK, nullptr, &open);
  for (int signal : kStopSignals) sigdelset(&open, signal);
  sigdelset(&open, SIGALRM);

  StatusKeeper keeper(options.file, kFileMode & ~mask);
  PrinterSource printer(options.printer, printerName, options.interval, &stopSignal, open, keeper);
  // A queue's printer is asked too: over IPP on a thread of its own, or over SNMP in the loop
  // for a socket:// or lpd:// device; a URI is the printer itself.
  std::unique_ptr<QueueDevice> device;
  std::unique_ptr<SnmpPrinter> snmp;
  if (!isPrinterUri(options.printer)) {
    device = std::make_unique<QueueDevice>(printerName, options.interval, [&] { printer.show(); });
    printer.setDevice(device.get());
    // A single record is written once, at the end.
    snmp = std::make_unique<SnmpPrinter>(printerName, options.interval, [&] {
      if (!options.once) printer.show();
    });
    printer.setSnmp(snmp.get());
  }
  if (options.once) {
    // One record, written once: the queue's answer with its printer's, or nothing at all when
    // the printer does not answer.
    bool answered = printer.question();
    if (answered && device) device->awaitAnswer(kAnswerTimeoutSeconds);
    if (answered && snmp) snmp->awaitAnswer(kAnswerTimeoutSeconds, open);
    if (stopSignal != 0) endBy(stopSignal, printer, device.get(), caught);
    if (answered) printer.show();
    return answered && !keeper.failing() ? 0 : 1;
  }

  // A queue of this machine's scheduler is told of its changes by the system bus, where there
  // is one, and asked only then; elsewhere, and while the bus is away, it is asked every
  // interval.
  std::unique_ptr<BusSource> bus;
  if (printer.mayBeTold()) {
    bus = std::make_unique<BusSource>(printer, printerName, options.interval);
    printer.setBus(&bus->watch());
  }
  SubscriptionRenewal renewal(printer);
  // The scheduler counts a lease's end on the wall clock: set, or slept through, it may end.
  ClockWatch clock([&] { printer.checkSubscription(monotonicNow()); });
  // Someone else's change to the file is undone at once, without a question to the printer.
  FileWatch fileWatch(options.file, [&] { keeper.putBack(); });
  std::vector<WakeSource*> sources = {bus.get(),  &printer,   &renewal, device.get(),
                                      snmp.get(), &fileWatch, &clock};
  sources.erase(std::remove(sources.begin(), sources.end(), nullptr), sources.end());
  for (;;) {
    waitAndWake(sources, open);
    if (stopSignal != 0) endBy(stopSignal, printer, device.get(), caught);
  }
}
