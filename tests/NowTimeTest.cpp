#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "NowTime.h"

namespace {

TEST(FormatTimeTextTest, FieldsAreZeroPaddedWithTheYearInFullAndTheMonthFromOne) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* expected;
  };
  const Case kCases[] = {
      {126, 11, 22, 2, 39, 59, "2026-12-22 02:39:59"},
      {100, 0, 1, 0, 0, 0, "2000-01-01 00:00:00"},
      {-901, 5, 9, 23, 5, 60, "0999-06-09 23:05:60"},
      {-1901, 0, 1, 0, 0, 0, "-001-01-01 00:00:00"},
      {10445, 0, 1, 0, 0, 0, "12345-01-01 00:00:00"},
  };
  for (const Case& c : kCases) {
    std::tm time{};
    time.tm_year = c.year;
    time.tm_mon = c.month;
    time.tm_mday = c.day;
    time.tm_hour = c.hour;
    time.tm_min = c.minute;
    time.tm_sec = c.second;
    EXPECT_EQ(formatTimeText(time).view(), c.expected);
  }
}

// The zone of a test, set through TZ and given back afterwards.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) previous_ = zone;
    useZone("UTC0");
  }
  void TearDown() override {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// The time line when the clock fails: ????-??-?? ??:??:??, escaped where it reads as a trigraph.
constexpr const char* kUnknown = "???\?-?\?-?\? ??:??:??";

// A second past the range of a 32-bit time_t, where such a clock fails or wraps to 1901.
constexpr std::int64_t kPast2038 = std::int64_t{1} << 31;

using TimeLineTest = ZoneTest;

TEST_F(TimeLineTest, EachReadingIsShownWhateverCameBeforeAndAFailedOneShowsTheUnknownTime) {
  struct Reading {
    std::optional<std::int64_t> now;  // none: the clock failed
    const char* expected;
  };
  const Reading kReadings[] = {
      {-1, "1969-12-31 23:59:59"},  // what time() gives on failure is a time too
      {std::nullopt, kUnknown},
      {-1, "1969-12-31 23:59:59"},  // the line moves on after a failure
      {kPast2038 - 1, "2038-01-19 03:14:07"},
      {kPast2038, "2038-01-19 03:14:08"},
      {std::nullopt, kUnknown},
      {std::nullopt, kUnknown},
      {kPast2038 + 1, "2038-01-19 03:14:09"},
      {4102444800, "2100-01-01 00:00:00"},
      {4102444800, "2100-01-01 00:00:00"},
  };
  EXPECT_GE(sizeof(std::time_t), 8u) << "a 32-bit time_t ends in 2038: build with _TIME_BITS=64";
  TimeLine line;
  for (const Reading& reading : kReadings) {
    std::optional<std::time_t> now;
    if (reading.now) now = static_cast<std::time_t>(*reading.now);
    EXPECT_EQ(line.textFor(now, false).view(), reading.expected)
        << "reading " << (reading.now ? std::to_string(*reading.now) : "failed");
  }
}

TEST_F(TimeLineTest, TheSameSecondIsFormattedAgainOnlyWhenTheZoneChanged) {
  TimeLine line;
  EXPECT_EQ(line.textFor(0, false).view(), "1970-01-01 00:00:00");
  useZone("JST-9");
  EXPECT_EQ(line.textFor(0, false).view(), "1970-01-01 00:00:00") << "kept for the same second";
  EXPECT_EQ(line.textFor(0, true).view(), "1970-01-01 09:00:00");
  EXPECT_EQ(line.textFor(1, false).view(), "1970-01-01 09:00:01");
}

TEST(UnknownTimeTextTest, IsAsWideAsATime) {
  std::tm time{};
  time.tm_year = 126;
  EXPECT_EQ(kUnknownTimeText, kUnknown);
  EXPECT_EQ(kUnknownTimeText.size(), formatTimeText(time).size);
}

}  // namespace
