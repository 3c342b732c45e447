// The feed's loop: sources of wake-ups, each with its descriptor, its due time and its work.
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

/// Waits, with the signal mask open, until a source's descriptor is ready or its time comes,
/// or a signal arrives; then wakes each source that is ready or due, in order.
void waitAndWake(const std::vector<WakeSource*>& sources, const sigset_t& open);
