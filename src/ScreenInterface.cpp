// The screen's main loop: reads the status file, takes the time, clears the terminal, draws.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "NowTime.h"
#include "StatusFile.h"
#include "StatusPanel.h"

extern char** environ;

namespace {

// The signals that end the screen: the interrupt and quit keys, kill's default and a hangup.
constexpr int kEndSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// How long a pass may go on drawing once a signal has asked it to end or to suspend, for an
// output that takes nothing (a pipe nobody reads, a stalled terminal) or a clear that does not
// end (one stopped by Ctrl-Z).
constexpr long kGraceNanoseconds = 200'000'000;

// The end signals the screen catches: those it was not started ignoring (nohup, a background
// job of a shell without job control), which stay ignored, as Ctrl-Z does.
sigset_t caughtEndSignals;

// What came while a pass ran: the first end signal, or 0; and whether Ctrl-Z came.
volatile sig_atomic_t endSignal = 0;
volatile sig_atomic_t suspendAsked = 0;

// The moments of a pass that a grace bounds: waiting for clear (Ctrl-Z only) and drawing.
volatile sig_atomic_t waitingForClear = 0;
volatile sig_atomic_t drawing = 0;

// Fires SIGALRM when a grace is over.
timer_t graceTimer;
volatile sig_atomic_t graceRunning = 0;

void noteSignal(int signal);
void endGrace(int);

// Takes the signal with the handler, or the default action for SIG_DFL.
void handleSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // No SA_RESTART: a wait that a signal interrupts returns, so the pass sees what came.
  sigemptyset(&action.sa_mask);
  for (int end : kEndSignals) sigaddset(&action.sa_mask, end);
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGALRM);
  sigaction(signal, &action, nullptr);
}

sigset_t setOf(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

// Ends the program by the signal with its default action, as if it had never been caught.
// Safe in a signal handler, as is everything it and the handlers below call.
[[noreturn]] void endBySignal(int signal) {
  handleSignal(signal, SIG_DFL);
  raise(signal);
  const sigset_t only = setOf(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal);  // not reached: the signal ends the program as it is unblocked
}

// Stops the screen as Ctrl-Z does by default, and catches Ctrl-Z again once it is continued.
void suspend() {
  suspendAsked = 0;
  handleSignal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  const sigset_t only = setOf(SIGTSTP);
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &only, &before);  // stopped here until fg, bg or SIGCONT
  sigprocmask(SIG_SETMASK, &before, nullptr);
  handleSignal(SIGTSTP, noteSignal);
}

void startGrace() {
  itimerspec grace{};
  grace.it_value.tv_nsec = kGraceNanoseconds;
  graceRunning = 1;
  if (timer_settime(graceTimer, 0, &grace, nullptr) != 0) endGrace(SIGALRM);
}

void cancelGrace() {
  if (!graceRunning) return;
  graceRunning = 0;
  const itimerspec none{};
  timer_settime(graceTimer, 0, &none, nullptr);
}

void endGrace(int) {
  graceRunning = 0;
  if (drawing && endSignal != 0) endBySignal(endSignal);
  if (suspendAsked) suspend();
}

void noteSignal(int signal) {
  if (signal == SIGTSTP) {
    suspendAsked = 1;
    if (waitingForClear || drawing) startGrace();
  } else {
    if (endSignal == 0) endSignal = signal;
    if (drawing) startGrace();
  }
}

// Catches the signal unless the screen was started ignoring it; gives whether it does.
bool catchUnlessIgnored(int signal) {
  struct sigaction given {};
  sigaction(signal, nullptr, &given);
  if (given.sa_handler == SIG_IGN) return false;
  handleSignal(signal, noteSignal);
  return true;
}

void catchSignals() {
  sigemptyset(&caughtEndSignals);
  for (int signal : kEndSignals) {
    if (catchUnlessIgnored(signal)) sigaddset(&caughtEndSignals, signal);
  }
  catchUnlessIgnored(SIGTSTP);
  handleSignal(SIGALRM, endGrace);
  sigevent expiry{};
  expiry.sigev_notify = SIGEV_SIGNAL;
  expiry.sigev_signo = SIGALRM;
  timer_create(CLOCK_MONOTONIC, &expiry, &graceTimer);
}

// Runs "clear" through the shell and waits for it. The shell starts with Ctrl-Z blocked: one
// stopped in the moment before it starts would never start, and the screen, held in
// posix_spawn until it does, could not stop either. A shell that keeps the block passes it on
// to clear, which then always finishes, so its erase comes before the shell's prompt.
void clearScreen() {
  const sigset_t suspendKey = setOf(SIGTSTP);
  sigset_t running;
  sigprocmask(SIG_BLOCK, &suspendKey, &running);
  char shell[] = "sh", command[] = "-c", endOfOptions[] = "--", clear[] = "clear";
  char* arguments[] = {shell, command, endOfOptions, clear, nullptr};
  pid_t child;
  const int spawnError = posix_spawn(&child, "/bin/sh", nullptr, nullptr, arguments, environ);
  waitingForClear = 1;
  if (suspendAsked) startGrace();
  sigprocmask(SIG_SETMASK, &running, nullptr);
  int status = 0;
  while (spawnError == 0) {
    const pid_t waited = waitpid(child, &status, WUNTRACED);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0 || !WIFSTOPPED(status)) break;
    // The shell stopped with the rest of the job on Ctrl-Z.
    if (suspendAsked) suspend();
  }
  waitingForClear = 0;
  // A signal that ended the shell or clear alone ends the screen as if it had come to it.
  if (spawnError == 0 && WIFSIGNALED(status) && sigismember(&caughtEndSignals, WTERMSIG(status)) &&
      endSignal == 0) {
    endSignal = WTERMSIG(status);
  }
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

// A signal that comes before the clear ends or suspends the screen at once, on the panel of
// the pass before. One that comes from the clear on waits for this pass's panel to be
// written whole, so that the screen never stops on a blank or half-drawn terminal, unless
// the output takes nothing for the grace (the handlers then act on it).
void runPass(PrinterStatus& status) {
  const int readError = readStatusFile(status);
  const TimeText timeText = formatNowTime();
  if (endSignal != 0) endBySignal(endSignal);
  if (suspendAsked) suspend();
  clearScreen();
  drawing = 1;
  if (endSignal != 0 || suspendAsked) startGrace();
  const int writeError = drawPanel(status, timeText.view(), readError);
  drawing = 0;
  cancelGrace();
  if (endSignal != 0) endBySignal(endSignal);
  if (writeError != 0) endForLostOutput(writeError);
  if (suspendAsked) suspend();
}

}  // namespace

int main() {
  catchSignals();
  PrinterStatus status;
  for (;;) runPass(status);
}
