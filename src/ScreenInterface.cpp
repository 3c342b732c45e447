#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "NowTime.h"
#include "StatusFile.h"
#include "StatusPanel.h"

extern char** environ;

namespace {

// The signals that stop the screen: a key or kill() that comes while clear runs ends the program
// once the pass has drawn its panel.
constexpr int kStopSignalNumbers[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The stop signals to hold while clear runs. One the program was started ignoring (nohup, a
// background job) stays ignored.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : kStopSignalNumbers) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    if (action.sa_handler != SIG_IGN) sigaddset(&signals, signal);
  }
  return signals;
}

const sigset_t kStopSignals = stopSignals();

// Runs "clear" through the shell and waits for it, as system() does, but with the stop signals
// blocked rather than ignored, since ignoring a signal throws away one already pending.
// Gives the stop signal that came meanwhile or that ended the shell, or 0.
int clearScreen(const sigset_t& shellMask) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The shell gets the mask the program had, so the keys reach it and clear as usual.
  posix_spawnattr_setsigmask(&attributes, &shellMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char shell[] = "sh", command[] = "-c", endOfOptions[] = "--", clear[] = "clear";
  char* arguments[] = {shell, command, endOfOptions, clear, nullptr};
  pid_t child;
  int status = 0;
  if (posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environ) == 0) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attributes);

  sigset_t pending;
  sigpending(&pending);
  for (int signal : kStopSignalNumbers) {
    if (sigismember(&kStopSignals, signal) && sigismember(&pending, signal)) return signal;
  }
  if (WIFSIGNALED(status) && sigismember(&kStopSignals, WTERMSIG(status))) {
    return WTERMSIG(status);
  }
  return 0;
}

// Ends the program by the signal with its default action, as if it had never been held.
[[noreturn]] void endBySignal(int signal) {
  raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal);  // not reached: the signal ends the program as it is unblocked
}

// Without standard output nobody sees the panel, so the screen stops rather than run unseen.
[[noreturn]] void endForLostOutput(int error) {
  constexpr std::string_view kPrefix = "ScreenInterface: standard output: ";
  FixedText<256> message;
  message.append(kPrefix);
  message.append(std::strerror(error));
  message.push('\n');
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message.bytes.data(), message.size);
  _exit(1);
}

void runPass(PrinterStatus& status) {
  const int readError = readStatusFile(status);
  const TimeText timeText = formatNowTime();
  sigset_t running;
  sigprocmask(SIG_BLOCK, &kStopSignals, &running);
  const int stopSignal = clearScreen(running);
  if (stopSignal == 0) sigprocmask(SIG_SETMASK, &running, nullptr);
  const int writeError = drawPanel(status, timeText.view(), readError);
  if (stopSignal != 0) endBySignal(stopSignal);
  if (writeError != 0) endForLostOutput(writeError);
}

}  // namespace

int main() {
  PrinterStatus status;
  for (;;) runPass(status);
}
