// The feed's one clock for deadlines and intervals: seconds that no change of the date moves.
#pragma once

#include <time.h>

/// Seconds on CLOCK_MONOTONIC, as the feed's waits, deadlines and bus timeouts count them.
inline double monotonicNow() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}
