// ScreenFeed: main and its loop: ask the printer, write the status file when it changes, wait.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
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
#include <set>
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

constexpr char kUsage[] =
    "Usage: ScreenFeed [--once] [--interval SECONDS] [--file PATH] [PRINTER | --folders DIR "
    "QUEUE...]";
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
// The most queues one feed follows: each takes a few descriptors, and they all fit pselect's set.
constexpr std::size_t kQueuesMax = 250;
constexpr mode_t kFolderMode = 0755;

struct Options {
  bool once = false;
  double interval = kDefaultInterval;
  std::string file = kStatusFileName;
  bool fileGiven = false;
  /// The folder that holds a folder for each queue of a feed for many, or empty for one printer.
  std::string folders;
  std::vector<std::string> printers;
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
      "      --folders DIR    follow each QUEUE of this machine's scheduler, over one\n"
      "                       connection and one subscription, in DIR/QUEUE/%s\n"
      "      --help           show this help and exit\n"
      "      --version        show the version and exit\n",
      kUsage, kDefaultInterval, kStatusFileName, kStatusFileName);
}

Options parseOptions(int argc, char** argv) {
  enum { kOnce = 1, kInterval, kFile, kFolders, kHelp, kVersion };
  static const option kLong[] = {{"once", no_argument, nullptr, kOnce},
                                 {"interval", required_argument, nullptr, kInterval},
                                 {"file", required_argument, nullptr, kFile},
                                 {"folders", required_argument, nullptr, kFolders},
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
        options.fileGiven = true;
        break;
      case kFolders:
        if (*optarg == '\0') badArgument("--folders takes a folder");
        options.folders = optarg;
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
  options.printers.assign(argv + optind, argv + argc);
  if (options.folders.empty()) {
    if (options.printers.size() > 1)
      badArgument("one printer at most, not also '" + options.printers[1] + "', without --folders");
    if (options.printers.empty()) options.printers.emplace_back();
    return options;
  }
  if (options.fileGiven) badArgument("--file or --folders, not both");
  if (options.printers.empty()) badArgument("--folders takes the queues to follow");
  if (options.printers.size() > kQueuesMax)
    badArgument("at most " + std::to_string(kQueuesMax) + " queues a feed");
  std::set<std::string> seen;
  for (const std::string& queue : options.printers) {
    // Each queue's name is a folder's: a name of this scheduler's, never a path.
    if (queue.empty() || queue == "." || queue == ".." || queue.find('/') != std::string::npos ||
        isPrinterUri(queue)) {
      badArgument("--folders follows queues by name, not '" + queue + "'");
    }
    if (!seen.insert(printerKey(queue)).second) badArgument("'" + queue + "' named twice");
  }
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

// One printer the feed follows, with all that keeps its file: the printer behind a queue, asked
// over IPP on a thread of its own or over SNMP in the loop for a socket:// or lpd:// device (a
// URI is the printer itself), and the watch that undoes someone else's change to the file.
struct Panel {
  /// For the printer, whose file is at path; lead is the room's first queue's source, or none
  /// for the first or only printer.
  Panel(const std::string& name, const std::string& path, mode_t mode, const Options& options,
        PrinterSource* lead, const volatile std::sig_atomic_t* stop, const sigset_t& open)
      : keeper(path, mode),
        printer(lead == nullptr
                    ? std::make_unique<PrinterSource>(name, shownName(name), options.interval,
                                                      stop, open, keeper)
                    : std::make_unique<PrinterSource>(name, shownName(name), *lead, keeper)),
        fileWatch(path, [this] { keeper.putBack(); }) {
    if (isPrinterUri(name)) return;
    device = std::make_unique<QueueDevice>(shownName(name), options.interval,
                                           [this] { printer->show(); });
    printer->setDevice(device.get());
    // A single record is written once, at the end.
    snmp = std::make_unique<SnmpPrinter>(shownName(name), options.interval, [this, &options] {
      if (!options.once) printer->show();
    });
    printer->setSnmp(snmp.get());
  }

  static std::string shownName(const std::string& name) {
    return name.empty() ? "the default printer" : name;
  }

  StatusKeeper keeper;
  std::unique_ptr<PrinterSource> printer;
  std::unique_ptr<QueueDevice> device;
  std::unique_ptr<SnmpPrinter> snmp;
  FileWatch fileWatch;
};

using Panels = std::vector<std::unique_ptr<Panel>>;

// A queue's folder is named as systemd-escape writes the queue's name, as the feed's unit for
// one queue names its own and the panel's unit looks for it: every byte but a letter, a digit,
// ':', '_' and a '.' that does not lead as \xNN.
std::string folderName(const std::string& queue) {
  std::string name;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(queue[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == ':' || c == '_' || (c == '.' && i > 0)) {
      name += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      name += escaped;
    }
  }
  return name;
}

// The file of each printer named: the one file, or one in each queue's folder, which is made
// when missing.
std::string pathFor(const Options& options, const std::string& queue, mode_t mode) {
  if (options.folders.empty()) return options.file;
  std::string folder = options.folders + "/" + folderName(queue);
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "ScreenFeed: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return folder + "/" + kStatusFileName;
}

// Ends the feed as the signal would have ended it, so whoever started it sees why; the
// subscriptions, the queues' and their printers', are cancelled first, within the grace.
[[noreturn]] void endBy(int signal, Panels& panels, const sigset_t& caught) {
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
  // The printers behind the queues cancel their own while the queues' is cancelled.
  for (auto& panel : panels) {
    if (panel->device) panel->device->quit(kUnsubscribeSeconds);
  }
  panels.front()->printer->unsubscribe(kUnsubscribeSeconds);
  for (auto& panel : panels) {
    if (panel->device) panel->device->finish(kUnsubscribeSeconds);
  }
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  raiseDefault(signal);
  std::_Exit(1);
}

// Writes each printer's file once: its answer with its printer's, or nothing at all when the
// printer does not answer; gives the exit status.
int writeOnce(Panels& panels, const sigset_t& caught, const sigset_t& open) {
  bool all = true;
  for (auto& panel : panels) {
    bool answered = panel->printer->question();
    if (answered && panel->device) panel->device->awaitAnswer(kAnswerTimeoutSeconds);
    if (answered && panel->snmp) panel->snmp->awaitAnswer(kAnswerTimeoutSeconds, open);
    if (stopSignal != 0) endBy(stopSignal, panels, caught);
    if (answered) panel->printer->show();
    all = all && answered && !panel->keeper.failing();
  }
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  mode_t mask = umask(0);
  umask(mask);
  const sigset_t caught = catchStopSignals();
  sigset_t open;
  sigprocmask(SIG_SETMASK, nullptr, &open);
  for (int signal : kStopSignals) sigdelset(&open, signal);
  sigdelset(&open, SIGALRM);

  // The first queue's connection and subscription serve every queue of a feed for many.
  Panels panels;
  for (const std::string& name : options.printers) {
    panels.push_back(std::make_unique<Panel>(
        name, pathFor(options, name, kFolderMode & ~mask), kFileMode & ~mask, options,
        panels.empty() ? nullptr : panels.front()->printer.get(), &stopSignal, open));
  }
  PrinterSource& lead = *panels.front()->printer;
  const std::string toldName = panels.size() == 1
                                   ? Panel::shownName(options.printers.front())
                                   : "the " + std::to_string(panels.size()) + " queues";
  if (!options.folders.empty()) lead.leadRoom(toldName);
  if (options.once) return writeOnce(panels, caught, open);

  // A queue of this machine's scheduler is told of its changes by the system bus, where there
  // is one, and asked only then; elsewhere, and while the bus is away, it is asked every
  // interval.
  std::unique_ptr<BusSource> bus;
  if (lead.mayBeTold()) {
    bus = std::make_unique<BusSource>(lead, toldName, options.interval);
    lead.setBus(&bus->watch());
  }
  SubscriptionRenewal renewal(lead);
  // The scheduler counts a lease's end on the wall clock: set, or slept through, it may end.
  ClockWatch clock([&] { lead.checkSubscription(monotonicNow()); });
  std::vector<WakeSource*> sources = {bus.get(), &renewal, &clock};
  for (auto& panel : panels) {
    for (WakeSource* source : std::initializer_list<WakeSource*>{
             panel->printer.get(), panel->device.get(), panel->snmp.get(), &panel->fileWatch}) {
      sources.push_back(source);
    }
  }
  sources.erase(std::remove(sources.begin(), sources.end(), nullptr), sources.end());
  for (;;) {
    waitAndWake(sources, open);
    if (stopSignal != 0) endBy(stopSignal, panels, caught);
  }
}
