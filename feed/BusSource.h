// The system bus as a source of the feed's loop: looked for, listened to, and said when it comes
// and goes.
#pragma once

#include <string>

#include "BusWatch.h"
#include "WakeSource.h"

class QueueRoom;

/// The system bus's connection in the feed's loop, for the queues of this machine's scheduler:
/// each of cupsd's signals makes the room ask the queues it names at their pace; without a bus
/// the feed looks for one every few seconds, and says on standard error when it asks every
/// interval instead.
class BusSource : public WakeSource {
 public:
  /// For the room, whose queues are asked every interval seconds without a bus.
  BusSource(QueueRoom& room, double interval);

  /// The connection, which says whether the feed listens.
  const BusWatch& watch() const { return bus_; }

  /// The bus's descriptor, or -1 while there is none.
  int fd() const override { return bus_.fd(); }
  /// What sd-bus waits for on it.
  short events() const override { return static_cast<short>(bus_.events()); }
  /// sd-bus's own timeout, or the next look for a bus while there is none.
  double dueAt() const override;
  /// Handles what came, or looks for the bus again.
  void wake(double now) override;

 private:
  QueueRoom& room_;
  double interval_;
  BusWatch bus_;
  double triedAt_;
  bool saidAsking_ = false;
};
