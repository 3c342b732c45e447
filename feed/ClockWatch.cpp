// The wall clock set or the machine asleep, as a source of the feed's loop: either may end the
// subscription without a word.
#include "ClockWatch.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace {

// A sleep shorter than this is the noise of reading two clocks one after the other.
constexpr double kSleepSeconds = 0.5;
// The timer is set this far ahead on the wall clock; it never fires, it is only cancelled.
constexpr time_t kFarAheadSeconds = 365L * 24 * 3600;

double seconds(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double asleepSoFar() { return seconds(CLOCK_BOOTTIME) - seconds(CLOCK_MONOTONIC); }

}  // namespace

ClockWatch::ClockWatch(std::function<void()> changed)
    : changed_(std::move(changed)),
      fd_(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)),
      asleep_(asleepSoFar()) {
  arm();
}

ClockWatch::~ClockWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ClockWatch::arm() {
  if (fd_ < 0) return;
  itimerspec when{};
  clock_gettime(CLOCK_REALTIME, &when.it_value);
  when.it_value.tv_sec += kFarAheadSeconds;
  timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr);
}

void ClockWatch::wake(double) {
  // The read fails with ECANCELED after a set; either way the timer is armed again.
  std::uint64_t expirations = 0;
  bool set = read(fd_, &expirations, sizeof expirations) < 0 && errno == ECANCELED;
  arm();
  // A resume sets the wall clock too; the sleep shows in CLOCK_BOOTTIME, which counts it, and
  // CLOCK_MONOTONIC, which does not.
  double asleep = asleepSoFar();
  bool slept = asleep - asleep_ >= kSleepSeconds;
  asleep_ = asleep;
  if (set || slept) changed_();
}
