// Loaded with LD_PRELOAD into the screen: after each call that changes its signal mask, it
// sleeps for SCREEN_PAUSE_MICROSECONDS (5000 unless set), so that a key pressed or a signal
// sent in the moments around starting the shell (Ctrl-Z is blocked just before posix_spawn and
// unblocked just after it) is easy to hit.

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>

namespace {

using MaskFunction = int (*)(int, const sigset_t*, sigset_t*);

void pauseAfterChange(const sigset_t* set) {
  if (set == nullptr) return;
  const char* setting = std::getenv("SCREEN_PAUSE_MICROSECONDS");
  const long microseconds = setting != nullptr ? std::atol(setting) : 5000;
  timespec pause{microseconds / 1000000, microseconds % 1000000 * 1000};
  nanosleep(&pause, nullptr);
}

MaskFunction next(const char* name) {
  return reinterpret_cast<MaskFunction>(dlsym(RTLD_NEXT, name));
}

// Looked up on first use; kept at namespace scope so that no C++ runtime is needed.
MaskFunction realSigprocmask = nullptr;
MaskFunction realPthreadSigmask = nullptr;

// The pause is for the screen alone: the shell and clear it starts are left as they are.
__attribute__((constructor)) void leaveChildrenAlone() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  if (realSigprocmask == nullptr) realSigprocmask = next("sigprocmask");
  const int result = realSigprocmask(how, set, old);
  if (result == 0) pauseAfterChange(set);
  return result;
}

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  if (realPthreadSigmask == nullptr) realPthreadSigmask = next("pthread_sigmask");
  const int result = realPthreadSigmask(how, set, old);
  if (result == 0) pauseAfterChange(set);
  return result;
}
