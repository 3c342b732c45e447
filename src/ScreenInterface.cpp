#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "StatusFile.h"
#include "StatusPanel.h"

namespace {

// The zone file that the C library reads when TZ is not set.
constexpr char kLocalTimeFile[] = "/etc/localtime";

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Loads the time-zone settings on the first pass, and again whenever the system's zone file
// has been replaced or rewritten since the pass before, as a wall clock follows a change of
// zone; gives whether it loaded them. With TZ set, the settings stand for the whole run.
// localtime() would look on every call too, but it copies the zone's name on the heap each
// time; this looks with one stat.
bool followZoneFile() {
  static bool loaded = false;
  static bool zoneFromFile = false;
  static struct stat seen {};
  if (!loaded) zoneFromFile = std::getenv("TZ") == nullptr;
  struct stat now {};
  if (zoneFromFile && ::stat(kLocalTimeFile, &now) != 0) now = {};
  if (loaded && sameFile(now, seen)) return false;
  tzset();
  loaded = true;
  seen = now;
  return true;
}

// The time text depends only on the second and the zone, and passes come many times a
// second, so the text of the last second formatted is kept.
struct ShownTime {
  bool valid = false;
  std::time_t time = 0;
  TimeText text;
};
ShownTime shownTime;

TimeText formatNowTime() {
  const bool zoneLoaded = followZoneFile();
  const std::time_t now = std::time(nullptr);
  if (shownTime.valid && now == shownTime.time && !zoneLoaded) return shownTime.text;
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return TimeText{};
  shownTime = {true, now, formatTimeText(local)};
  return shownTime.text;
}

// While the command runs, the terminal's interrupt and quit keys reach it and the shell, and
// system() has this process ignore them; one key press must still end the screen. A command
// ended by either signal ends the program by the same signal. The keys are also held blocked
// here, so that one pressed while no shell could take it (just before the shell starts or just
// after it ends) is kept rather than dropped; the terminal sends it, so it ends the screen too.
// The same signal sent to this process alone by kill() is dropped, as system() would drop it.
void clearScreen() {
  sigset_t keys;
  sigemptyset(&keys);
  sigaddset(&keys, SIGINT);
  sigaddset(&keys, SIGQUIT);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &keys, &previous);

  int status = std::system("clear");
  int endSignal = 0;
  if (status != -1 && WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
    endSignal = WTERMSIG(status);
  }
  siginfo_t info;
  const timespec noWait{};
  for (int pending; (pending = sigtimedwait(&keys, &info, &noWait)) > 0;) {
    if (endSignal == 0 && info.si_code == SI_KERNEL) endSignal = pending;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (endSignal == 0) return;
  std::signal(endSignal, SIG_DFL);
  std::raise(endSignal);
  _exit(128 + endSignal);  // raise() returns only if a caller left the signal blocked
}

void runPass(PrinterStatus& status) {
  int readError = readStatusFile(status);
  TimeText timeText = formatNowTime();
  clearScreen();
  drawPanel(status, timeText.view(), readError);
}

}  // namespace

int main() {
  PrinterStatus status;
  for (;;) runPass(status);
}
