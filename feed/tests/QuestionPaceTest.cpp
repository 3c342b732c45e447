// The pace of questions after signals: a burst as one question, a few changes at once, a flood at
// the interval, the clock's questions apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "QuestionPace.h"

namespace {

constexpr double kInterval = 0.4;
constexpr int kStepsPerSecond = 1000;
constexpr double kSlack = 1e-9;

// The loop as the feed runs it, a millisecond a step: signals noted as they come, a question
// asked as soon as one is due, and the questions the clock asks for at their times; gives the
// times of all the questions.
std::vector<double> questionTimes(const std::vector<double>& signals, double until,
                                  const std::vector<double>& clock = {}) {
  QuestionPace pace(kInterval);
  std::vector<double> questions;
  std::size_t nextSignal = 0;
  std::size_t nextClock = 0;
  for (int step = 0; step <= static_cast<int>(until * kStepsPerSecond); ++step) {
    double now = static_cast<double>(step) / kStepsPerSecond;
    for (; nextSignal < signals.size() && signals[nextSignal] <= now + kSlack; ++nextSignal)
      pace.signalled(now);
    bool clockDue = nextClock < clock.size() && clock[nextClock] <= now + kSlack;
    if (clockDue) ++nextClock;
    if (clockDue || (pace.pending() && now + kSlack >= pace.due())) {
      pace.asked(now);
      questions.push_back(now);
    }
  }
  return questions;
}

// Times from first, step apart, count of them.
std::vector<double> every(double first, double step, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(first + step * i);
  return times;
}

std::vector<double> joined(std::vector<double> first, const std::vector<double>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The signals of count changes from first, step apart, each three signals within 4 ms, as cupsd
// sends a change's broadcast and its notifier's events.
std::vector<double> changes(double first, double step, int count) {
  std::vector<double> signals;
  for (double change : every(first, step, count)) {
    for (double signal : every(change, 0.002, 3)) signals.push_back(signal);
  }
  return signals;
}

struct PaceCase {
  std::string name;
  std::vector<double> signals;
  std::vector<double> questions;
  std::vector<double> clock = {};
};

TEST(QuestionPaceTest, AsksOnceABurstAndAtOnceForAFewChanges) {
  const std::vector<PaceCase> cases = {
      {"no signal, no question", {}, {}},
      {"a lone signal after the moment of gathering", {1.0}, {1.01}},
      {"a burst within the moment as one question", {1.0, 1.002, 1.009}, {1.01}},
      {"six changes each at once", every(1.0, 0.02, 6), every(1.01, 0.02, 6)},
      // Six questions spent 0.02 s apart leave a quarter of one; the interval adds the rest.
      {"a seventh change waits for what the interval adds", every(1.0, 0.02, 7),
       joined(every(1.01, 0.02, 6), {1.41})},
      {"after a quiet interval a change is at once again", joined(every(1.0, 0.02, 7), {3.5}),
       joined(every(1.01, 0.02, 6), {1.41, 3.51})},
      // A job printing is asked each interval: those questions answer no signal and spend
      // nothing of what the changes need.
      {"questions for the clock leave the burst whole", every(3.0, 0.02, 6),
       joined(every(0.4, 0.4, 7), every(3.01, 0.02, 6)), every(0.4, 0.4, 7)},
      {"a question for the clock answers the signal waiting", {1.0}, {1.005}, {1.005}},
      // A busy queue: far more changes than the burst, each after a pause, each asked at once.
      {"changes 0.15 s apart each at once, however many", changes(0.5, 0.15, 20),
       every(0.51, 0.15, 20)},
      // Questions for the clock while a job prints do not take what a change after a pause has.
      {"changes 0.15 s apart at once beside the clock's questions", changes(0.5, 0.15, 20),
       joined(every(0.51, 0.15, 20), every(0.43, 0.4, 8)), every(0.43, 0.4, 8)},
  };
  for (const PaceCase& c : cases) {
    std::vector<double> got = questionTimes(c.signals, 4, c.clock);
    std::sort(got.begin(), got.end());
    std::vector<double> wanted = c.questions;
    std::sort(wanted.begin(), wanted.end());
    ASSERT_EQ(got.size(), wanted.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], wanted[i], 1e-6) << c.name;
  }
}

TEST(QuestionPaceTest, AFloodCostsOneQuestionAnIntervalAfterTheFirstFew) {
  std::vector<double> flood;
  for (int step = 1000; step < 6000; ++step) flood.push_back(step / 1000.0);
  std::vector<double> got = questionTimes(flood, 6);
  ASSERT_GT(got.size(), QuestionPace::kBurstQuestions);
  // The question after the first few comes as soon as the interval has made up a whole one.
  for (std::size_t i = QuestionPace::kBurstQuestions + 1; i < got.size(); ++i) {
    EXPECT_GE(got[i] - got[i - 1] + kSlack, kInterval) << "question " << i;
  }
  // Five seconds of flood: the first few at once, then one each interval to its end.
  EXPECT_LE(got.size(), QuestionPace::kBurstQuestions + std::floor(5 / kInterval));
  EXPECT_GT(got.back(), 6 - kInterval);
}

TEST(QuestionPaceTest, AFloodThatPausesLessThanAQueueBetweenChangesIsStillOne) {
  // A signal every 95 ms for five seconds: never the pause after which a change is asked at
  // once, so the first few at once and then one an interval, not one a signal.
  const double step = QuestionPace::kPauseSeconds - 0.005;
  std::vector<double> got = questionTimes(every(1, step, static_cast<int>(5 / step)), 6);
  EXPECT_LE(got.size(), QuestionPace::kBurstQuestions + std::floor(5 / kInterval));
  EXPECT_GT(got.back(), 6 - kInterval - step);
}

}  // namespace
