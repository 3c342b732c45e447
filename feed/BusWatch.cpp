// The feed's ear on the system bus: cupsd's signals, which say only that something changed.
#include "BusWatch.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr double kMicrosecondsPerSecond = 1e6;

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

}  // namespace

struct BusCallbacks {
  static int onSignal(sd_bus_message* message, void* watch, sd_bus_error* error);
  static int onMatched(sd_bus_message* reply, void* watch, sd_bus_error* error);
};

BusWatch::~BusWatch() { close(); }

bool BusWatch::open(std::string& error) {
  close();
  // Connecting to the socket is all that happens here; the bus's greeting and its answers to
  // the match rules come through process, so the loop never waits for the bus.
  int result = sd_bus_open_system(&bus_);
  if (result < 0) {
    bus_ = nullptr;
    error = errorText(result);
    return false;
  }
  for (const char* interface : {kSpoolerInterface, kNotifierInterface}) {
    result = sd_bus_match_signal_async(bus_, nullptr, nullptr, nullptr, interface, nullptr,
                                       BusCallbacks::onSignal, BusCallbacks::onMatched, this);
    if (result < 0) {
      error = errorText(result);
      close();
      return false;
    }
  }
  return true;
}

void BusWatch::close() {
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  matched_ = 0;
  signalled_ = false;
}

int BusWatch::fd() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }

int BusWatch::events() const {
  int events = bus_ != nullptr ? sd_bus_get_events(bus_) : 0;
  return events > 0 ? events : POLLIN;
}

double BusWatch::deadline() const {
  std::uint64_t usec = UINT64_MAX;
  if (bus_ == nullptr || sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(usec) / kMicrosecondsPerSecond;
}

// What a signal says is not read: whoever sent it, it only makes the feed ask the scheduler.
int BusCallbacks::onSignal(sd_bus_message*, void* watch, sd_bus_error*) {
  static_cast<BusWatch*>(watch)->signalled_ = true;
  return 0;
}

int BusCallbacks::onMatched(sd_bus_message* reply, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* refused = sd_bus_message_get_error(reply);
    self->failure_ = std::string("the bus refused to match cupsd's signals: ") +
                     (refused != nullptr && refused->message ? refused->message : "no reason");
    return 0;
  }
  // Anything that changed before the rules were in place went unheard.
  if (++self->matched_ == BusWatch::kMatches) self->signalled_ = true;
  return 0;
}

bool BusWatch::process(std::string& error) {
  if (bus_ == nullptr) return false;
  int result = 0;
  while ((result = sd_bus_process(bus_, nullptr)) > 0 && failure_.empty()) {
  }
  if (failure_.empty() && result < 0) failure_ = errorText(result);
  if (failure_.empty() && !sd_bus_is_open(bus_)) failure_ = "the bus closed the connection";
  bool signalled = signalled_;
  signalled_ = false;
  if (!failure_.empty()) {
    error = failure_;
    failure_.clear();
    close();
    return false;
  }
  return signalled;
}
