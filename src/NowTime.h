// The time on the panel: the text of the second, in the zone that holds at the moment.

#pragma once

#include <ctime>
#include <optional>
#include <string_view>

#include "FixedText.h"

/// The local date and time of a pass as year-month-day hour:minute:second.
using TimeText = FixedText<32>;

/// What the time line shows when the clock cannot be read or its time has no local date, as wide
/// as a time so that the panel keeps its shape: ????-??-?? ??:??:?? (escaped where it would read
/// as the trigraph ??-).
inline constexpr std::string_view kUnknownTimeText = "???\?-?\?-?\? ??:??:??";

/// Formats broken-down time as "%04d-%02d-%02d %02d:%02d:%02d", the year in full and the month
/// from 1.
TimeText formatTimeText(const std::tm& time);

/// The time line's text for the clock readings of successive passes, formatted again only when
/// the second or the zone changes.
class TimeLine {
 public:
  /// The text for a reading of the clock (none when it failed); zoneChanged formats it afresh.
  TimeText textFor(std::optional<std::time_t> now, bool zoneChanged);

 private:
  std::optional<std::time_t> shownSecond_;  // none until a time is shown, and after a failure
  TimeText shownText_;
};

/// The local time now, in the zone that TZ or /etc/localtime gives at this moment.
TimeText formatNowTime();
