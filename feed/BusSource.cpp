// The system bus as a source of the feed's loop: looked for, listened to, and said when it comes
// and goes.
#include "BusSource.h"

#include <cstdio>

#include "QueueRoom.h"

namespace {

// Without a bus, the feed looks whether one has come this often; a look is one connect(2).
constexpr double kBusRetrySeconds = 2;

}  // namespace

BusSource::BusSource(QueueRoom& room, double interval)
    : room_(room), interval_(interval), triedAt_(-kBusRetrySeconds) {}

double BusSource::dueAt() const {
  // The queues' own names, once their answers give them, are taken at once.
  if (bus_.connected() && room_.namesChanged()) return 0;
  return bus_.connected() ? bus_.deadline() : triedAt_ + kBusRetrySeconds;
}

void BusSource::wake(double now) {
  std::string why;
  if (!bus_.connected()) {
    triedAt_ = now;
    if (!bus_.open(why) && !saidAsking_) {
      std::fprintf(stderr, "ScreenFeed: no system bus (%s): asking %s every %g s\n", why.c_str(),
                   room_.name().c_str(), interval_);
      saidAsking_ = true;
    }
    return;
  }
  const bool wasListening = bus_.listening();
  room_.heard(bus_.process(why), now);
  // The scheduler spells a queue's name as it was added, whatever the command line said.
  if (room_.namesChanged()) bus_.setQueues(room_.takeNamesOnTheBus());
  if (!bus_.connected()) {
    if (!saidAsking_) {
      std::fprintf(stderr, "ScreenFeed: the system bus went away (%s): asking %s every %g s\n",
                   why.c_str(), room_.name().c_str(), interval_);
      saidAsking_ = true;
    }
    triedAt_ = now;
  } else if (!wasListening && bus_.listening() && saidAsking_) {
    std::fprintf(stderr, "ScreenFeed: the system bus is back: told of %s's changes\n",
                 room_.name().c_str());
    saidAsking_ = false;
  }
}
