// The feed's stop signals: caught, let in only while it waits, and ending it as they would have.
#include "StopSignals.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "MonotonicClock.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The signals whose actions the object sets: the stop signals, the grace timer's and SIGPIPE.
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE};
// A stop signal ends the feed within this long, whatever the printer does.
constexpr double kStopGraceSeconds = 0.9;

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flag");
static_assert(sizeof(std::sig_atomic_t) == sizeof(int), "libcups reads its cancel flag as an int");

// What the handlers touch.
volatile std::sig_atomic_t stopSignal = 0;
std::atomic<bool> stopping{false};
timer_t graceTimer;
bool haveGraceTimer = false;

void onStop(int signal) {
  if (stopSignal != 0) return;
  stopSignal = signal;
  stopping.store(true);
  if (haveGraceTimer) {
    itimerspec grace{};
    grace.it_value = timespecOf(kStopGraceSeconds);
    timer_settime(graceTimer, 0, &grace, nullptr);
  } else {
    alarm(1);
  }
}

// Ends the feed by the signal at its default action, as if it had never been caught.
void raiseDefault(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

// The grace runs out only while the feed waits for a peer, never while it writes a file, so
// ending here leaves the files whole and no temporary file behind. A SIGALRM that someone sent
// before any stop signal means nothing.
void onGraceOver(int) {
  if (stopSignal != 0) raiseDefault(stopSignal);
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&caught_);
  for (int signal : kStopSignals) sigaddset(&caught_, signal);
  sigaddset(&caught_, SIGALRM);
  sigprocmask(SIG_BLOCK, &caught_, &before_);
  open_ = before_;
  for (int signal : kStopSignals) sigdelset(&open_, signal);
  sigdelset(&open_, SIGALRM);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  haveGraceTimer = timer_create(CLOCK_MONOTONIC, &event, &graceTimer) == 0;
  struct sigaction action {};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    const int signal = kHandled[i];
    action.sa_handler = signal == SIGALRM ? onGraceOver : signal == SIGPIPE ? SIG_IGN : onStop;
    sigaction(signal, &action, &actions_[i]);
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    sigaction(kHandled[i], &actions_[i], nullptr);
  }
  if (haveGraceTimer) timer_delete(graceTimer);
  haveGraceTimer = false;
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

int StopSignals::caught() const { return stopSignal; }

const std::atomic<bool>& StopSignals::stopping() const { return ::stopping; }

const volatile int* StopSignals::cancel() const { return &stopSignal; }

void StopSignals::endBy(const std::function<void()>& cleanup) {
  sigprocmask(SIG_UNBLOCK, &caught_, nullptr);
  cleanup();
  sigprocmask(SIG_BLOCK, &caught_, nullptr);
  raiseDefault(stopSignal);
  std::_Exit(1);
}
