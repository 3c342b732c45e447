// Loaded with LD_PRELOAD into the screen: every timer_create fails, as it does when the system has
// no room for another timer. Stood in for under its link name, so that no header declares it.

#include <cerrno>
#include <cstdlib>

extern "C" int failedTimerCreate(int clock, void* event, void* timer) __asm__("timer_create");

extern "C" int failedTimerCreate(int, void*, void*) {
  errno = EAGAIN;
  return -1;
}

namespace {

// The shell and clear that the screen runs are not the screen, and may not even share its C
// library (the musl build).
__attribute__((constructor)) void leaveChildrenAlone() { unsetenv("LD_PRELOAD"); }

}  // namespace
