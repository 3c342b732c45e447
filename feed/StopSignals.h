// The feed's stop signals: caught, let in only while it waits, and ending it as they would have.
#pragma once

#include <signal.h>

#include <atomic>
#include <csignal>
#include <functional>

/// SIGINT, SIGTERM and SIGHUP, caught for as long as the object lives and kept blocked but while
/// the feed waits (with the mask open() gives): the first one sets the stop flags, which end
/// every wait for a peer within a tenth of a second, and arms a grace timer that ends the feed
/// by the signal should a wait outlast it. SIGPIPE is ignored. The mask and the actions before
/// are put back when the object goes. One object at a time.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The signal mask to wait with, which lets the stop signals in.
  const sigset_t& open() const { return open_; }
  /// The first stop signal caught, or 0.
  int caught() const;
  /// Set by the first stop signal, for any thread to read.
  const std::atomic<bool>& stopping() const;
  /// Set by the first stop signal too, as libcups's cancel flag, a plain int: only for the
  /// thread whose signal handler sets it, the loop's.
  const volatile int* cancel() const;
  /// Ends the feed as the signal caught would have ended it, so whoever started it sees why,
  /// after cleanup, which the grace timer cuts short.
  [[noreturn]] void endBy(const std::function<void()>& cleanup);

 private:
  sigset_t caught_;
  sigset_t open_;
  sigset_t before_;
  /// The actions before of SIGINT, SIGTERM, SIGHUP, SIGALRM and SIGPIPE, in that order.
  struct sigaction actions_[5];
};
