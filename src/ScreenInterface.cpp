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
// end (one stopped by Ctrl-Z). It counts from the first signal, so more signals do not stretch it.
constexpr long kGraceNanoseconds = 200'000'000;
// The grace without a POSIX timer, on alarm(), which counts whole seconds.
constexpr unsigned kFallbackGraceSeconds = 1;

// The end signals the screen catches: those it was not started ignoring (nohup, a background
// job of a shell without job control), which stay ignored, as Ctrl-Z does.
sigset_t caughtEndSignals;

// What came while a pass ran: the first end signal, or 0; and whether Ctrl-Z came.
volatile sig_atomic_t endSignal = 0;
volatile sig_atomic_t suspendAsked = 0;
// Whether a signal came once the pass had started clear. A terminal throws away the output it has
// not yet shown when its interrupt, quit or suspend key is pressed, and the key may also end
// clear before it erases, so the terminal may show neither this erase nor the panel before it;
// the screen then clears and draws once more before it ends or suspends.
volatile sig_atomic_t signalSinceClear = 0;

// The moments of a pass that a grace bounds: waiting for clear (Ctrl-Z only) and drawing.
volatile sig_atomic_t waitingForClear = 0;
volatile sig_atomic_t drawing = 0;
// Whether this pass clears and draws once more for a signal that came during the pass before.
bool drawingAgain = false;

// The grace runs on a POSIX timer, or on alarm() where none could be made; both raise SIGALRM,
// and only theirs ends a grace, not one that a process sent.
timer_t graceTimer;
bool graceOnTimer = false;
volatile sig_atomic_t graceRunning = 0;

void noteSignal(int signal);
void onAlarm(int, siginfo_t* info, void*);

// The action of a handler, or the default one for SIG_DFL. While a handler runs, every signal
// the screen catches waits, so that the handlers never interleave.
struct sigaction actionOf(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // No SA_RESTART: a wait that a signal interrupts returns, so the pass sees what came.
  sigemptyset(&action.sa_mask);
  for (int end : kEndSignals) sigaddset(&action.sa_mask, end);
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGALRM);
  return action;
}

void handleSignal(int signal, void (*handler)(int)) {
  const struct sigaction action = actionOf(handler);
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

void cancelGrace() {
  if (!graceRunning) return;
  graceRunning = 0;
  if (graceOnTimer) {
    const itimerspec none{};
    timer_settime(graceTimer, 0, &none, nullptr);
  } else {
    alarm(0);
  }
}

// Stops the screen's job as Ctrl-Z does, the screen with it, and catches Ctrl-Z again once it is
// continued.
void suspend() {
  cancelGrace();
  suspendAsked = 0;
  handleSignal(SIGTSTP, SIG_DFL);
  kill(0, SIGTSTP);
  const sigset_t only = setOf(SIGTSTP);
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &only, &before);  // stopped here until fg, bg or SIGCONT
  sigprocmask(SIG_SETMASK, &before, nullptr);
  handleSignal(SIGTSTP, noteSignal);
}

// Acts on what was asked once the grace is over, in the moments the grace bounds.
void endGrace() {
  graceRunning = 0;
  if (drawing && endSignal != 0) endBySignal(endSignal);
  if ((drawing || waitingForClear) && suspendAsked) suspend();
}

// Starts the grace unless one runs already.
void startGrace() {
  if (graceRunning) return;
  graceRunning = 1;
  if (!graceOnTimer) {
    alarm(kFallbackGraceSeconds);
    return;
  }
  itimerspec grace{};
  grace.it_value.tv_nsec = kGraceNanoseconds;
  if (timer_settime(graceTimer, 0, &grace, nullptr) != 0) endGrace();
}

// Whether the SIGALRM came from the grace: the timer's carries SI_TIMER, alarm()'s a code of the
// system's own, and one that a process sent SI_USER or SI_QUEUE (or SI_TKILL, on Linux).
bool fromGrace(const siginfo_t& info) {
  if (graceOnTimer) return info.si_code == SI_TIMER;
#ifdef SI_TKILL
  if (info.si_code == SI_TKILL) return false;
#endif
  return info.si_code != SI_USER && info.si_code != SI_QUEUE;
}

// A SIGALRM that a process sent is not the grace's, and the screen takes no notice of it.
void onAlarm(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (fromGrace(*info)) endGrace();
  errno = savedErrno;
}

void noteSignal(int signal) {
  const int savedErrno = errno;
  signalSinceClear = 1;
  if (signal == SIGTSTP) {
    suspendAsked = 1;
    // Ctrl-Z stopped the rest of the job with the screen: the shell and clear of this pass, and
    // a script that runs the screen. They go on until the screen has drawn and stops them again
    // with itself, so that clear erases before the panel and the shell above sees the job stop
    // only once nothing more will be written.
    kill(0, SIGCONT);
    if (waitingForClear || drawing) startGrace();
  } else {
    if (endSignal == 0) endSignal = signal;
    if (drawing) startGrace();
  }
  errno = savedErrno;
}

// Catches the signal unless the screen was started ignoring it; gives whether it does.
bool catchUnlessIgnored(int signal) {
  struct sigaction given {};
  sigaction(signal, nullptr, &given);
  if (given.sa_handler == SIG_IGN) return false;
  handleSignal(signal, noteSignal);
  return true;
}

// The grace's timer comes first, since every handler may start a grace.
void catchSignals() {
  sigevent expiry{};
  expiry.sigev_notify = SIGEV_SIGNAL;
  expiry.sigev_signo = SIGALRM;
  graceOnTimer = timer_create(CLOCK_MONOTONIC, &expiry, &graceTimer) == 0;
  struct sigaction alarmAction = actionOf(SIG_DFL);
  alarmAction.sa_sigaction = onAlarm;
  alarmAction.sa_flags = SA_SIGINFO;
  sigaction(SIGALRM, &alarmAction, nullptr);
  sigemptyset(&caughtEndSignals);
  for (int signal : kEndSignals) {
    if (catchUnlessIgnored(signal)) sigaddset(&caughtEndSignals, signal);
  }
  catchUnlessIgnored(SIGTSTP);
}

// A signal that ended the shell or clear alone ends the screen as if it had come to it while
// clear ran, unless one came to the screen first; the handlers wait meanwhile, so that theirs is
// not overwritten.
void noteShellEndedBy(int signal) {
  if (!sigismember(&caughtEndSignals, signal)) return;
  sigset_t before;
  sigprocmask(SIG_BLOCK, &caughtEndSignals, &before);
  if (endSignal == 0) endSignal = signal;
  signalSinceClear = 1;
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Runs "clear" through the shell and waits for it. The shell starts with Ctrl-Z blocked: one
// stopped in the moment before it starts would never start, and the screen, held in
// posix_spawn until it does, could not stop either.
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
    // The shell stopped with the rest of the job on Ctrl-Z after the screen's own SIGCONT had
    // gone out: it goes on, as in noteSignal.
    if (suspendAsked) kill(0, SIGCONT);
  }
  waitingForClear = 0;
  if (spawnError == 0 && WIFSIGNALED(status)) noteShellEndedBy(WTERMSIG(status));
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

// A signal, whenever it comes, lets the pass clear and draw its panel whole before the screen
// ends or suspends, so that the terminal shows the last figures with the prompt below them,
// unless the output takes nothing for the grace (the handlers then act on it). One that comes
// once clear has started has the screen clear and draw once more (see signalSinceClear); once
// only, so that more signals cannot keep it drawing.
void runPass(PrinterStatus& status) {
  int readError = readStatusFile(status);
  // A read cut short by a signal is no fault of the file, which the next pass reads again.
  if (readError == EINTR) readError = 0;
  const TimeText timeText = formatNowTime();
  signalSinceClear = 0;
  clearScreen();
  drawing = 1;
  if (endSignal != 0 || suspendAsked) startGrace();
  const int writeError = drawPanel(status, timeText.view(), readError);
  drawing = 0;
  const bool asked = endSignal != 0 || suspendAsked;
  if (asked && signalSinceClear && !drawingAgain && writeError == 0) {
    drawingAgain = true;
    return;
  }
  drawingAgain = false;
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
