// The feed's loop: a source due later is woken once its time comes, after one wait, not after a
// turn for each moment in between.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "MonotonicClock.h"
#include "WakeSource.h"

namespace {

// A wait ends no sooner than its time, and a turn may come once more for the nanoseconds a
// wait's timespec leaves out; more turns than these would be a loop that does not wait.
constexpr int kMostTurns = 3;

// Due at a time, woken once, and remembering when.
class DueSource : public WakeSource {
 public:
  explicit DueSource(double at) : at_(at) {}
  double dueAt() const override { return woken_ ? kNever : at_; }
  void wake(double now) override {
    woken_ = true;
    wokenAt_ = now;
  }
  double at() const { return at_; }
  bool woken() const { return woken_; }
  double wokenAt() const { return wokenAt_; }

 private:
  double at_;
  bool woken_ = false;
  double wokenAt_ = 0;
};

TEST(WakeLoop, WaitsForATimeInOneTurn) {
  struct Case {
    std::string name;
    double seconds;
  };
  const Case cases[] = {
      {"under a second", 0.25},
      {"seconds and a fraction", 1.25},
  };
  sigset_t open;
  sigprocmask(SIG_SETMASK, nullptr, &open);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DueSource source(monotonicNow() + c.seconds);
    WakeLoop loop;
    loop.add(&source);
    int turns = 0;
    while (!source.woken() && turns <= kMostTurns) {
      loop.turn(open);
      ++turns;
    }
    EXPECT_LE(turns, kMostTurns);
    ASSERT_TRUE(source.woken());
    EXPECT_GE(source.wokenAt(), source.at());
  }
}

}  // namespace
