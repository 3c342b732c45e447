// The time on the panel: follows the zone, caches the text of the second, formats it.

#include "NowTime.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The zone file that the C library reads when TZ is not set.
constexpr char kLocalTimeFile[] = "/etc/localtime";

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A rename into place changes the inode; a rewrite in place changes the change time, even when
// it keeps the size and the modification time (cp -p), and to the nanosecond, since a zone can
// be rewritten within the second it was installed.
bool sameZoneFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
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
  // The year in a type of its own, since a broken-down year near INT_MAX would overflow int.
  const int length = std::snprintf(
      text.bytes.data(), text.bytes.size(), "%04lld-%02d-%02d %02d:%02d:%02d",
      time.tm_year + 1900LL, time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  text.size = std::min<std::size_t>(length < 0 ? 0 : length, text.bytes.size() - 1);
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
