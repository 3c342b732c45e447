// The feed's loop: one wait on every source's descriptor and due time, then the woken ones.
//
// glibc 2.36's checked ppoll (<bits/poll2.h>, Debian 12) calls the 32-bit ppoll even where
// time_t is 64 bits wide, as cmake/BuildFlags.cmake asks on i386: the wait's timespec is then
// read as a wait of none when under a second, and of its whole seconds when longer, and the loop
// spins through the rest. The check could not see the size of the descriptors' vector anyway, so
// this file goes without it.
#undef _FORTIFY_SOURCE
#include "WakeSource.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "MonotonicClock.h"

short WakeSource::events() const { return POLLIN; }

void WakeLoop::add(WakeSource* source) { sources_.push_back(source); }

void WakeLoop::remove(WakeSource* source) {
  std::replace(sources_.begin(), sources_.end(), source, static_cast<WakeSource*>(nullptr));
}

void WakeLoop::turn(const sigset_t& open) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), nullptr), sources_.end());
  const std::size_t count = sources_.size();
  std::vector<pollfd> polled;
  // Each source's place among the descriptors polled, or none.
  std::vector<std::size_t> slot(count, count);
  double wake = kNever;
  for (std::size_t i = 0; i < count; ++i) {
    const WakeSource* source = sources_[i];
    wake = std::min(wake, source->dueAt());
    int fd = source->fd();
    if (fd < 0) continue;
    slot[i] = polled.size();
    polled.push_back({fd, source->events(), 0});
  }
  timespec wait{};
  if (std::isfinite(wake)) wait = timespecOf(std::max(0.0, wake - monotonicNow()));
  // A signal ends the wait with EINTR: nothing reads as ready.
  if (ppoll(polled.data(), polled.size(), std::isfinite(wake) ? &wait : nullptr, &open) < 0) {
    for (pollfd& one : polled) one.revents = 0;
  }
  const double now = monotonicNow();
  // Which descriptors were ready is read before any source wakes, since waking one may close a
  // descriptor or open another; a time that another source's wake made due is kept now.
  for (std::size_t i = 0; i < count; ++i) {
    WakeSource* source = sources_[i];
    if (source == nullptr) continue;
    bool ready = slot[i] < polled.size() && polled[slot[i]].revents != 0;
    if (ready || now >= source->dueAt()) source->wake(now);
  }
}
