// The wall clock set or the machine asleep, as a source of the feed's loop: either may end the
// subscription without a word.
#pragma once

#include <functional>

#include "WakeSource.h"

/// A timer on the wall clock that the kernel cancels whenever that clock is set, as on a jump
/// or a resume from suspend; each time, the feed looks at its subscription, since the scheduler
/// counts a lease's end on the wall clock.
class ClockWatch : public WakeSource {
 public:
  /// Calls changed each time, once it has seen whether the machine slept.
  explicit ClockWatch(std::function<void()> changed);
  /// Closes the timer.
  ~ClockWatch() override;
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  /// The timer's descriptor, or -1 where the kernel gives none.
  int fd() const override { return fd_; }
  /// Notes the change, arms the timer again and calls changed.
  void wake(double now) override;

 private:
  /// Arms the timer for the far future on the wall clock, to be cancelled by the next set.
  void arm();

  std::function<void()> changed_;
  int fd_ = -1;
  /// CLOCK_BOOTTIME less CLOCK_MONOTONIC when last looked: it grows by each sleep.
  double asleep_ = 0;
};
