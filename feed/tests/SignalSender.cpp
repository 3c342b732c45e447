// A client of the system bus for the feed's tests: sends cupsd's signals from another sender.
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kUsage[] =
    "usage: signal_sender INTERFACE MEMBER COUNT PER_SECOND [STAY_SECONDS [QUEUE]]";
constexpr long kNanosecondsPerSecond = 1000000000L;
constexpr char kNotifierInterface[] = "org.cups.cupsd.Notifier";
// The queue the signals name unless told otherwise: the test bed's.
constexpr char kDefaultQueue[] = "feedtest";
// What cupsd's notifier says of a printer in its events: idle, no reasons, accepting jobs.
constexpr unsigned kIdleState = 3;

// Sends one signal shaped as cupsd sends it, naming queue: the broadcast's first argument is
// the queue, the notifier's a text, the printer's URI and its name (both "" for none); the
// notifier's Server events name no printer at all.
int emit(sd_bus* bus, const char* interface, const char* member, const std::string& queue) {
  if (std::strcmp(interface, kNotifierInterface) != 0) {
    return sd_bus_emit_signal(bus, "/com/redhat/PrinterSpooler", interface, member, "s",
                              queue.c_str());
  }
  constexpr char kPath[] = "/org/cups/cupsd/Notifier";
  if (std::strncmp(member, "Server", 6) == 0) {
    return sd_bus_emit_signal(bus, kPath, interface, member, "s", "Scheduler event");
  }
  const std::string uri = queue.empty() ? "" : "ipp://localhost/printers/" + queue;
  return sd_bus_emit_signal(bus, kPath, interface, member, "sssusb", "Printer event", uri.c_str(),
                            queue.c_str(), kIdleState, "none", 1);
}

}  // namespace

// Sends COUNT signals MEMBER of INTERFACE, each naming QUEUE ("feedtest" unless given), PER_SECOND
// of them each second, on the bus that DBUS_SYSTEM_BUS_ADDRESS names; then stays on the bus
// STAY_SECONDS, as a sender such as cupsd does, so that the bus can say whose they were.
int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  const char* interface = argv[1];
  const char* member = argv[2];
  long count = std::strtol(argv[3], nullptr, 10);
  long perSecond = std::strtol(argv[4], nullptr, 10);
  long stay = argc >= 6 ? std::strtol(argv[5], nullptr, 10) : 0;
  const std::string queue = argc >= 7 ? argv[6] : kDefaultQueue;
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    std::fprintf(stderr, "signal_sender: no bus: %s\n", std::strerror(-result));
    return 1;
  }
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long step = kNanosecondsPerSecond / (perSecond > 0 ? perSecond : 1);
  for (long i = 0; i < count; ++i) {
    result = emit(bus, interface, member, queue);
    if (result < 0) {
      std::fprintf(stderr, "signal_sender: %s\n", std::strerror(-result));
      return 1;
    }
    sd_bus_flush(bus);
    next.tv_nsec += step;
    while (next.tv_nsec >= kNanosecondsPerSecond) {
      next.tv_nsec -= kNanosecondsPerSecond;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  if (stay > 0) {
    timespec stayed{stay, 0};
    nanosleep(&stayed, nullptr);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
