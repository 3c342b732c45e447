// Loaded with LD_PRELOAD into the screen: every timer_create fails, as it does when the system has
// no room for another timer. Stood in for under its link name, so that no header declares it.

#include <cerrno>

extern "C" int failedTimerCreate(int clock, void* event, void* timer) __asm__("timer_create");

extern "C" int failedTimerCreate(int, void*, void*) {
  errno = EAGAIN;
  return -1;
}
