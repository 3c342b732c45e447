// A client of the system bus for the feed's tests: sends cupsd's signals from another sender.
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUsage[] = "usage: signal_sender INTERFACE MEMBER COUNT PER_SECOND [STAY_SECONDS]";
constexpr long kNanosecondsPerSecond = 1000000000L;

}  // namespace

// Sends COUNT signals MEMBER of INTERFACE, each naming the queue "feedtest", PER_SECOND of
// them each second, on the bus that DBUS_SYSTEM_BUS_ADDRESS names; then stays on the bus
// STAY_SECONDS, as a sender such as cupsd does, so that the bus can say whose they were.
int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  const char* interface = argv[1];
  const char* member = argv[2];
  long count = std::strtol(argv[3], nullptr, 10);
  long perSecond = std::strtol(argv[4], nullptr, 10);
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    std::fprintf(stderr, "signal_sender: no bus: %s\n", std::strerror(-result));
    return 1;
  }
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long step = kNanosecondsPerSecond / (perSecond > 0 ? perSecond : 1);
  const char* path = std::strcmp(interface, "org.cups.cupsd.Notifier") == 0
                         ? "/org/cups/cupsd/Notifier"
                         : "/com/redhat/PrinterSpooler";
  for (long i = 0; i < count; ++i) {
    result = sd_bus_emit_signal(bus, path, interface, member, "s", "feedtest");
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
  if (argc == 6) {
    timespec stay{std::strtol(argv[5], nullptr, 10), 0};
    nanosleep(&stay, nullptr);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
