// When a change the bus signalled is asked about: a burst as one question, a flood at the interval.
#include "QuestionPace.h"

#include <algorithm>
#include <limits>

namespace {

// After failures in a row the feed asks at most this seldom; a printer that is back is seen
// within it.
constexpr double kSlowestRetrySeconds = 1.5;

}  // namespace

double retryWait(double interval, int failures) {
  double wait = interval;
  for (int i = 1; i < failures && wait < kSlowestRetrySeconds; ++i) wait *= 2;
  return std::max(interval, std::min(wait, kSlowestRetrySeconds));
}

double QuestionPace::questionsAt(double now) const {
  return std::min(kBurstQuestions, questions_ + std::max(0.0, now - countedAt_) / interval_);
}

void QuestionPace::signalled(double now) {
  const bool afterPause = now - lastSignal_ >= kPauseSeconds;
  lastSignal_ = now;
  if (pending_) return;
  pending_ = true;
  firstSignal_ = now;
  // A flood never pauses, so it gets no more than the interval gives.
  if (afterPause) {
    questions_ = std::max(questionsAt(now), kQuestionsAfterPause);
    countedAt_ = now;
  }
}

void QuestionPace::asked(double now) {
  questions_ = std::max(0.0, questionsAt(now) - (pending_ ? 1 : 0));
  countedAt_ = now;
  pending_ = false;
}

double QuestionPace::due() const {
  if (!pending_) return std::numeric_limits<double>::infinity();
  double gathered = firstSignal_ + kGatherSeconds;
  // The question in hand is a whole one once the interval has added what is missing.
  double whole = countedAt_ + std::max(0.0, 1 - questions_) * interval_;
  return std::max(gathered, whole);
}
