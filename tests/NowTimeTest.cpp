#include <gtest/gtest.h>

#include <ctime>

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

}  // namespace
