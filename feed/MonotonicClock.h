// The feed's one clock for deadlines and intervals: seconds that no change of the date moves.
#pragma once

#include <time.h>

#include <chrono>
#include <cmath>

/// Seconds on CLOCK_MONOTONIC, as the feed's waits, deadlines and bus timeouts count them.
inline double monotonicNow() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

/// A span of seconds as the timespec that pselect(2) and timers take.
inline timespec timespecOf(double seconds) {
  constexpr long kNanosecondsPerSecond = 1000000000L;
  double whole = std::floor(seconds);
  return {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * kNanosecondsPerSecond)};
}

/// A moment on the monotonic clock, in seconds, as the steady clock that condition variables
/// wait on counts it.
inline std::chrono::steady_clock::time_point steadyAt(double monotonicSeconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(monotonicSeconds - monotonicNow()));
}
