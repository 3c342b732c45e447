// Loaded with LD_PRELOAD into the screen: moves its clock by SCREEN_CLOCK_SHIFT seconds, or makes
// it fail (SCREEN_CLOCK_SHIFT=fail) as a 32-bit time() fails from 2038-01-19 03:14:08 UTC on.
// Both entry points of time() are stood in for, under their link names, so that no C library
// header declares either: "time", whose result is a long on every ABI that uses it (and fails
// with EOVERFLOW where a long cannot hold the moved time), and "__time64", which 32-bit glibc
// links in its place when built with _TIME_BITS=64.

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" long movedTime(long* out) __asm__("time");
extern "C" long long movedTime64(long long* out) __asm__("__time64");

namespace {

using Time = long (*)(long*);
using Time64 = long long (*)(long long*);

// Looked up on first use; kept at namespace scope so that no C++ runtime is needed.
Time realTime = nullptr;
Time64 realTime64 = nullptr;

// The machine's time now, from the 64-bit entry point where the C library has one.
std::int64_t machineTime() {
  if (realTime64 == nullptr && realTime == nullptr) {
    realTime64 = reinterpret_cast<Time64>(dlsym(RTLD_NEXT, "__time64"));
    if (realTime64 == nullptr) realTime = reinterpret_cast<Time>(dlsym(RTLD_NEXT, "time"));
  }
  return realTime64 != nullptr ? realTime64(nullptr) : realTime(nullptr);
}

// The clock is the screen's alone: the shell and clear it starts are left as they are.
__attribute__((constructor)) void leaveChildrenAlone() { unsetenv("LD_PRELOAD"); }

// The moved time, or false when the clock is to fail.
bool movedNow(std::int64_t& now) {
  const char* shift = std::getenv("SCREEN_CLOCK_SHIFT");
  if (shift != nullptr && std::strcmp(shift, "fail") == 0) return false;
  now = machineTime() + (shift != nullptr ? std::atoll(shift) : 0);
  return true;
}

}  // namespace

long movedTime(long* out) {
  std::int64_t now = 0;
  if (!movedNow(now) || now > LONG_MAX || now < LONG_MIN) {
    errno = EOVERFLOW;
    return -1;
  }
  if (out != nullptr) *out = static_cast<long>(now);
  return static_cast<long>(now);
}

long long movedTime64(long long* out) {
  std::int64_t now = 0;
  if (!movedNow(now)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (out != nullptr) *out = now;
  return now;
}
