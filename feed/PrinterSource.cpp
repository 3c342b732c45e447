// A printer named by its ipp:// URI as a source of the loop: asked each interval, shown when
// answered.
#include "PrinterSource.h"

#include <cstdio>
#include <utility>

#include "MonotonicClock.h"
#include "QuestionPace.h"

PrinterSource::PrinterSource(std::string uri, double interval, const std::atomic<bool>& stop,
                             const volatile int* cancel, const sigset_t& open, StatusKeeper& keeper)
    : uri_(std::move(uri)),
      interval_(interval),
      stop_(stop),
      open_(open),
      keeper_(keeper),
      printer_(uri_, stop, cancel) {}

double PrinterSource::dueAt() const { return askedAt_ + retryWait(interval_, failures_); }

void PrinterSource::wake(double) {
  question();
  if (!stop_.load()) show();
}

bool PrinterSource::question() {
  std::string error;
  // Stop signals come in only while the feed waits for the printer, never while it writes.
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, &open_, &waiting);
  bool answered = printer_.ask(attributes_, jobs_, error) == Asked::kAnswered;
  sigprocmask(SIG_SETMASK, &waiting, nullptr);
  askedAt_ = monotonicNow();
  if (stop_.load()) return false;
  if (answered && !answering_) {
    std::fprintf(stderr, "ScreenFeed: %s answers again\n", uri_.c_str());
  } else if (!answered && answering_) {
    std::fprintf(stderr, "ScreenFeed: %s does not answer: %s\n", uri_.c_str(), error.c_str());
  }
  failures_ = answered ? 0 : failures_ + 1;
  answering_ = answered;
  return answered;
}

void PrinterSource::show() {
  keeper_.show(answering_ ? feedStatus(attributes_, jobs_) : faultStatus(keeper_.shown()));
}
