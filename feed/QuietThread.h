// A thread of the feed's own that takes no signal: signals are the loop's to handle.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

/// Starts a thread that runs work with every signal blocked, so that each signal reaches the
/// loop's thread, which lets them in only while it waits.
template <typename Work>
std::thread quietThread(Work&& work) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread thread(std::forward<Work>(work));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}
