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

// Reloads the time-zone settings when the system's zone file has been replaced since the
// last pass, as a wall clock follows a change of zone. With TZ set, the settings stand for the
// whole run. localtime would look on every call too, but it copies the zone's name on the heap
// each time it looks; this looks with one stat and reloads only on a change.
void followZoneFile() {
  static bool loaded = false;
  static struct stat seen {};
  if (std::getenv("TZ") != nullptr) {
    if (!loaded) tzset();
    loaded = true;
    return;
  }
  struct stat now {};
  if (::stat(kLocalTimeFile, &now) != 0) now = {};
  if (!loaded || now.st_ino != seen.st_ino || now.st_dev != seen.st_dev ||
      now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
    tzset();
  }
  loaded = true;
  seen = now;
}

TimeText formatNowTime() {
  followZoneFile();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return TimeText{};
  return formatTimeText(local);
}

// While the command runs, the terminal's interrupt and quit keys reach it and the shell, and
// system() has this process ignore them; one key press must still end the screen, so a
// command ended by either signal ends the program by the same signal.
void clearScreen() {
  int status = std::system("clear");
  if (status == -1 || !WIFSIGNALED(status)) return;
  int signal = WTERMSIG(status);
  if (signal != SIGINT && signal != SIGQUIT) return;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  _exit(128 + signal);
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
