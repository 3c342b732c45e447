// The system bus as a source of the feed's loop: looked for, listened to, and said when it comes and goes.
#include "BusSource.h"

#include <cstdio>
#include <utility>

#include "PrinterSource.h"

namespace {

// Without a bus, the feed looks whether one has come this often; a look is one connect(2).
constexpr double kBusRetrySeconds = 2;

}  // namespace

BusSource::BusSource(PrinterSource& printer, std::string shownName, double interval)
    : printer_(printer),
      shownName_(std::move(shownName)),
      interval_(interval),
      triedAt_(-kBusRetrySeconds) {}

double BusSource::dueAt() const {
  // The queue's own names, once its answer gives them, are taken at once.
  if (bus_.connected() && printer_.namesChanged()) return 0;
  return bus_.connected() ? bus_.deadline() : triedAt_ + kBusRetrySeconds;
}

void BusSource::wake(double now) {
  std::string why;
  if (!bus_.connected()) {
    triedAt_ = now;
    if (!bus_.open(why) && !saidAsking_) {
      std::fprintf(stderr, "ScreenFeed: no system bus (%s): asking %s every %g s\n", why.c_str(),
                   shownName_.c_str(), interval_);
      saidAsking_ = true;
    }
    return;
  }
  const bool wasListening = bus_.listening();
  printer_.heard(bus_.process(why), now);
  // The scheduler spells the queue's name as it was added, whatever the command line said.
  if (printer_.namesChanged()) bus_.setQueues(printer_.takeNamesOnTheBus());
  if (!bus_.connected()) {
    if (!saidAsking_) {
      std::fprintf(stderr, "ScreenFeed: the system bus went away (%s): asking %s every %g s\n",
                   why.c_str(), shownName_.c_str(), interval_);
      saidAsking_ = true;
    }
    triedAt_ = now;
  } else if (!wasListening && bus_.listening() && saidAsking_) {
    std::fprintf(stderr, "ScreenFeed: the system bus is back: told of %s's changes\n",
                 shownName_.c_str());
    saidAsking_ = false;
  }
}
