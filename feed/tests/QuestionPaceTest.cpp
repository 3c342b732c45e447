// The pace of questions after signals: a burst as one question, a few changes at once, a flood at
// the interval.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "QuestionPace.h"

namespace {

constexpr double kInterval = 0.4;
constexpr int kStepsPerSecond = 1000;
constexpr double kSlack = 1e-9;

// The loop as the feed runs it, a millisecond a step: signals noted as they come, and a question
// asked as soon as it is due; gives the times of the questions.
std::vector<double> questionTimes(const std::vector<double>& signals, double until) {
  QuestionPace pace(kInterval);
  std::vector<double> questions;
  std::size_t next = 0;
  for (int step = 0; step <= static_cast<int>(until * kStepsPerSecond); ++step) {
    double now = static_cast<double>(step) / kStepsPerSecond;
    for (; next < signals.size() && signals[next] <= now + kSlack; ++next) pace.signalled(now);
    if (pace.pending() && now + kSlack >= pace.due()) {
      pace.asked(now);
      questions.push_back(now);
    }
  }
  return questions;
}

struct PaceCase {
  std::string name;
  std::vector<double> signals;
  std::vector<double> questions;
};

TEST(QuestionPaceTest, AsksOnceABurstAndAtOnceForAFewChanges) {
  const std::vector<PaceCase> cases = {
      {"no signal, no question", {}, {}},
      {"a lone signal after the moment of gathering", {1.0}, {1.01}},
      {"a burst within the moment as one question", {1.0, 1.002, 1.009}, {1.01}},
      {"three changes each at once", {1.0, 1.1, 1.2}, {1.01, 1.11, 1.21}},
      // Three questions spent 0.2 s apart leave half of one; the interval adds the rest.
      {"a fourth change waits for what the interval adds",
       {1.0, 1.1, 1.2, 1.3},
       {1.01, 1.11, 1.21, 1.41}},
      {"after a quiet interval a change is at once again",
       {1.0, 1.1, 1.2, 2.5},
       {1.01, 1.11, 1.21, 2.51}},
  };
  for (const PaceCase& c : cases) {
    std::vector<double> got = questionTimes(c.signals, 3);
    ASSERT_EQ(got.size(), c.questions.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.questions[i], 1e-6) << c.name;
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

}  // namespace
