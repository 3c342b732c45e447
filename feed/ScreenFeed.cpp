// ScreenFeed: main and its loop: ask the printer, write the status file when it changes, wait.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FeedStatus.h"
#include "PrinterQuery.h"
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

// The file's state between passes: what it holds, and whether the last write failed.
struct FileState {
  std::string written;
  bool failing = false;
};

void write(const Options& options, const PrinterStatus& status, mode_t mode, FileState& file) {
  StatusText text;
  formatStatus(status, text);
  std::string bytes(text.view());
  // A failed write is tried again on each pass, and said only when the failing begins.
  if (bytes == file.written && !file.failing) return;
  int error = writeStatusFile(options.file, bytes, mode);
  if (error != 0 && !file.failing) {
    std::fprintf(stderr, "ScreenFeed: cannot write %s: %s\n", options.file.c_str(),
                 std::strerror(error));
  }
  file.failing = error != 0;
  if (error == 0) file.written = bytes;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  const char* printerName =
      options.printer.empty() ? "the default printer" : options.printer.c_str();
  mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = kFileMode & ~mask;

  // The stop signals wait until a pass is over, so the file is never left half replaced; a
  // closed connection shows as an error from libcups, not as a signal.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  PrinterQuery query(options.printer);
  PrinterAttributes printer;
  std::vector<JobAttributes> jobs;
  PrinterStatus status = faultStatus({});
  FileState file;
  bool answering = true;
  const timespec wait = duration(options.interval);
  for (;;) {
    std::string error;
    if (query.ask(printer, jobs, error)) {
      if (!answering) std::fprintf(stderr, "ScreenFeed: %s answers again\n", printerName);
      answering = true;
      status = feedStatus(printer, jobs);
    } else {
      if (options.once || answering) {
        std::fprintf(stderr, "ScreenFeed: %s does not answer: %s\n", printerName, error.c_str());
      }
      if (options.once) return 1;
      answering = false;
      status = faultStatus(status);
    }
    write(options, status, mode, file);
    if (options.once) return file.failing ? 1 : 0;
    int signal = sigtimedwait(&stops, nullptr, &wait);
    if (signal > 0) {
      query.unsubscribe();
      // Ends as the signal would have ended it, so whoever started the feed sees why.
      sigprocmask(SIG_UNBLOCK, &stops, nullptr);
      ::signal(signal, SIG_DFL);
      raise(signal);
      return 1;
    }
  }
}
