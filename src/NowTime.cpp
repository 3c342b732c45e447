#include "NowTime.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace {

// The zone file that the C library reads when TZ is not set.
constexpr char kLocalTimeFile[] = "/etc/localtime";

// A rename into place changes the inode; a rewrite in place changes the times or the size.
bool sameZoneFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtime == b.st_mtime && a.st_ctime == b.st_ctime;
}

// Some C libraries keep the zone they loaded for as long as TZ reads the same, so the zone
// file is reloaded by naming another zone first.
void reloadZoneFile() {
  setenv("TZ", "UTC0", 1);
  tzset();
  unsetenv("TZ");
  tzset();
}

// Loads the zone on the first call, and again whenever /etc/localtime has changed while TZ is
// unset, as a wall clock follows a change of zone. True when it loaded the zone this time.
bool reloadZoneIfChanged() {
  static bool loaded = false;
  static bool zoneFromFile = false;
  static struct stat seen {};
  if (!loaded) {
    zoneFromFile = std::getenv("TZ") == nullptr;
    if (zoneFromFile) ::stat(kLocalTimeFile, &seen);
    tzset();
    loaded = true;
    return true;
  }
  if (!zoneFromFile) return false;
  struct stat now {};
  ::stat(kLocalTimeFile, &now);
  if (sameZoneFile(now, seen)) return false;
  seen = now;
  reloadZoneFile();
  return true;
}

// Two digits, as %02d writes a value from 0 to 99.
void appendTwoDigits(TimeText& text, int value) {
  text.push(static_cast<char>('0' + value / 10 % 10));
  text.push(static_cast<char>('0' + value % 10));
}

// The clock, or none when it cannot be read: time() gives -1 then, which is also a time of its
// own (a second before 1970), so the error number tells them apart. Where time_t has 32 bits,
// every second from 2038-01-19 03:14:08 UTC on fails so, with EOVERFLOW.
std::optional<std::time_t> readClock() {
  const int savedError = errno;
  errno = 0;
  const std::time_t now = std::time(nullptr);
  const bool failed = now == static_cast<std::time_t>(-1) && errno != 0;
  errno = savedError;
  if (failed) return std::nullopt;
  return now;
}

// Passes come many times a second, and the text changes only with the second or the zone.
TimeLine passTimeLine;

TimeText unknownTimeText() {
  TimeText text;
  text.append(kUnknownTimeText);
  return text;
}

}  // namespace

TimeText formatTimeText(const std::tm& time) {
  TimeText text;
  const std::int64_t year = std::int64_t{time.tm_year} + 1900;
  if (year >= 0 && year <= 9999) {
    appendTwoDigits(text, static_cast<int>(year / 100));
    appendTwoDigits(text, static_cast<int>(year % 100));
  } else {
    // Outside four digits %04d writes the number whole, a sign and at least three digits.
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, year < 0 ? -year : year).ptr;
    std::size_t length = static_cast<std::size_t>(end - digits);
    if (year < 0) text.push('-');
    for (std::size_t width = year < 0 ? 3 : 4; length < width; --width) text.push('0');
    text.append({digits, length});
  }
  text.push('-');
  appendTwoDigits(text, time.tm_mon + 1);
  text.push('-');
  appendTwoDigits(text, time.tm_mday);
  text.push(' ');
  appendTwoDigits(text, time.tm_hour);
  text.push(':');
  appendTwoDigits(text, time.tm_min);
  text.push(':');
  appendTwoDigits(text, time.tm_sec);
  return text;
}

TimeText TimeLine::textFor(std::optional<std::time_t> now, bool zoneChanged) {
  if (now && now == shownSecond_ && !zoneChanged) return shownText_;
  std::tm local{};
  if (!now || localtime_r(&*now, &local) == nullptr) {
    // Nothing is kept, so the first reading that works is shown whatever second it names.
    shownSecond_.reset();
    return unknownTimeText();
  }
  shownSecond_ = now;
  shownText_ = formatTimeText(local);
  return shownText_;
}

TimeText formatNowTime() {
  const bool zoneLoaded = reloadZoneIfChanged();
  return passTimeLine.textFor(readClock(), zoneLoaded);
}
