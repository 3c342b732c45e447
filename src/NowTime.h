#pragma once

#include <ctime>

#include "FixedText.h"

/// The local date and time of a pass as year-month-day hour:minute:second.
using TimeText = FixedText<32>;

/// Formats broken-down time as "%04d-%02d-%02d %02d:%02d:%02d", the year in full and the month
/// from 1.
TimeText formatTimeText(const std::tm& time);

/// The local time now, in the zone that TZ or /etc/localtime gives at this moment.
TimeText formatNowTime();
