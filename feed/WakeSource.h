// The feed's loop: sources of wake-ups, each with its descriptor, its due time and its work.
//
// What a source promises: fd, events and dueAt are cheap and change nothing; wake does the
// source's work without waiting for anything but the peers it talks to, each within a deadline
// of its own. One turn of the loop asks every source for its descriptor and due time, waits in
// one ppoll(2) with the stop signals let in, reads which descriptors are ready, and then wakes,
// in the order the sources were added, each one whose descriptor is ready or whose time has
// come. A source added during a turn is first asked on the next; one removed during a turn is
// not woken after its removal.
#pragma once

#include <signal.h>

#include <limits>
#include <vector>

/// A time that never comes, for a source with nothing due.
inline constexpr double kNever = std::numeric_limits<double>::infinity();

/// One source of the feed's wake-ups: a descriptor to wait on, or none; a time on the monotonic
/// clock by which it is due, or kNever; and what it does when either comes.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  /// The descriptor to wait on, or -1 for none.
  virtual int fd() const { return -1; }
  /// The poll(2) events to wait for on fd: POLLIN, POLLOUT or both.
  virtual short events() const;
  /// When the source is due even if its descriptor stays quiet, in seconds on CLOCK_MONOTONIC.
  virtual double dueAt() const { return kNever; }
  /// Does what the source does, now that its descriptor is ready or its time has come; now is
  /// when the wait ended.
  virtual void wake(double now) = 0;
};

/// The sources the loop waits on, which may come and go while it turns.
class WakeLoop {
 public:
  /// Waits on source from the next turn on.
  void add(WakeSource* source);
  /// Stops waiting on source, which is not woken again, even later in this turn.
  void remove(WakeSource* source);
  /// One turn: waits, with the signal mask open, until a source's descriptor is ready or its
  /// time comes, or a signal arrives; then wakes each source that is ready or due.
  void turn(const sigset_t& open);

 private:
  /// The sources in the order they were added; a removed one is null until the turn ends.
  std::vector<WakeSource*> sources_;
};
