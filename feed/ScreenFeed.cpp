// ScreenFeed: main and its loop: ask the printer, write the status file when it changes, wait.
#include <cups/cups.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BusSource.h"
#include "ClockWatch.h"
#include "FileWatch.h"
#include "MonotonicClock.h"
#include "PrinterQuery.h"
#include "PrinterSource.h"
#include "PrinterSubscription.h"
#include "QueueRoom.h"
#include "RoomFolder.h"
#include "StatusFile.h"
#include "StatusKeeper.h"
#include "StopSignals.h"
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
// Of the grace a stop signal gives, what cancelling the subscriptions, the scheduler's and its
// printers', may take.
constexpr double kUnsubscribeSeconds = 0.25;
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
      "      --folders DIR    follow each QUEUE of the scheduler (CUPS_SERVER's, or this\n"
      "                       machine's), over one connection and one subscription, in\n"
      "                       DIR/QUEUE/%s\n"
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
  // A leading ':' makes getopt tell an option missing its value from an unknown one.
  for (int choice; (choice = getopt_long(argc, argv, "+:", kLong, nullptr)) != -1;) {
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
      case ':':
        // optopt is then the option's own value, and the option as typed comes before optind.
        badArgument(std::string(argv[optind - 1]) + " takes " +
                    (optopt == kInterval ? "seconds, from 0.01 to 3600"
                     : optopt == kFile   ? "a path"
                                         : "a folder"));
      default:
        // An unknown short option is named by optopt, a long one by what was typed.
        badArgument(optopt > ' ' && optopt < 0x7f
                        ? std::string("bad option -") + static_cast<char>(optopt)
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

// Whether the scheduler the feed talks to is this machine's, by its socket or a loopback address,
// so that it may tell this machine's system bus of its changes.
bool onThisMachine() {
  std::string server = cupsServer();
  if (!server.empty() && server.front() == '/') return true;
  std::string host = server.substr(0, server.find(':'));
  if (!server.empty() && server.front() == '[') host = server.substr(0, server.find(']') + 1);
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// A room takes a few descriptors a queue whose printer it asks (its connection, its thread's
// pipe): the feed waits on them with ppoll, which takes any number, so the soft limit, 1024 by
// default, is raised to what the system allows the feed.
void allowDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  allowDescriptors();
  mode_t mask = umask(0);
  umask(mask);
  StopSignals signals;
  WakeLoop loop;
  FileWatch fileWatch;
  loop.add(&fileWatch);

  // A printer named by its URI is a source of its own.
  if (isPrinterUri(options.printers.front())) {
    StatusKeeper keeper(options.file, kFileMode & ~mask);
    fileWatch.add(options.file, [&keeper] { keeper.putBack(); });
    PrinterSource printer(options.printers.front(), options.interval, signals.stopping(),
                          signals.cancel(), signals.open(), keeper);
    auto end = [&] { signals.endBy([&] { printer.unsubscribe(kUnsubscribeSeconds); }); };
    if (options.once) {
      bool answered = printer.question();
      if (signals.caught() != 0) end();
      printer.show();
      return answered && !keeper.failing() ? 0 : 1;
    }
    loop.add(&printer);
    for (;;) {
      loop.turn(signals.open());
      if (signals.caught() != 0) end();
    }
  }

  // A room's folders are found beneath its folder's descriptor, which no one else may change.
  RoomFolders folders;
  std::string why;
  bool refused = false;
  if (!options.folders.empty() && !folders.open(options.folders, kFolderMode & ~mask, why, refused)) {
    if (refused) badArgument(why);
    std::fprintf(stderr, "ScreenFeed: %s\n", why.c_str());
    return 1;
  }
  // The queues of the scheduler, one or many, are a room.
  QueueRoom room(options.interval, options.once, signals.stopping(), signals.cancel(),
                 signals.open(), loop);
  for (const std::string& queue : options.printers) {
    if (options.folders.empty()) {
      RoomQueue& added = room.add(queue, StatusKeeper(options.file, kFileMode & ~mask));
      fileWatch.add(options.file, [&added] { added.keeper().putBack(); });
      continue;
    }
    RoomFolder folder = folders.folder(queue, kFolderMode & ~mask);
    if (folder.name() != systemdEscape(queue)) {
      std::fprintf(stderr,
                   "ScreenFeed: %s's folder name, %zu bytes as systemd-escape writes it, "
                   "is cut to fit in %zu: %s\n",
                   queue.c_str(), systemdEscape(queue).size(), kFileNameMax, folder.path().c_str());
    }
    // Made now, so that its watch has a folder to watch; a folder that is not the feed's own
    // is said when its file is first written, and never watched.
    const bool own = folder.make();
    RoomQueue& added = room.add(queue, StatusKeeper(std::move(folder), kFileMode & ~mask));
    if (own) fileWatch.add(added.keeper().path(), [&added] { added.keeper().putBack(); });
  }
  auto end = [&] { signals.endBy([&] { room.quit(kUnsubscribeSeconds); }); };
  if (options.once) {
    int status = room.writeOnce();
    if (signals.caught() != 0) end();
    return status;
  }
  // The queues of this machine's scheduler are told of their changes by the system bus, where
  // there is one, and asked only then; elsewhere, and while the bus is away, they are asked
  // every interval.
  std::unique_ptr<BusSource> bus;
  if (onThisMachine()) {
    bus = std::make_unique<BusSource>(room, options.interval);
    room.setBus(&bus->watch());
    loop.add(bus.get());
  }
  // After the bus, whose connection the room's first pass then knows of.
  loop.add(&room);
  // The scheduler counts a lease's end on the wall clock: set, or slept through, it may end.
  ClockWatch clock([&room] { room.checkSubscription(monotonicNow()); });
  loop.add(&clock);
  for (;;) {
    loop.turn(signals.open());
    if (signals.caught() != 0) end();
  }
}
