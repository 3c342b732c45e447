// The feed's loop: one wait on every source's descriptor and due time, then the woken ones.
#include "WakeSource.h"

#include <poll.h>
#include <sys/select.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "MonotonicClock.h"

namespace {

// Whether fd may go in an fd_set; one past the set's size is never waited on.
bool selectable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

}  // namespace

short WakeSource::events() const { return POLLIN; }

void waitAndWake(const std::vector<WakeSource*>& sources, const sigset_t& open) {
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  int highest = -1;
  double wake = kNever;
  for (const WakeSource* source : sources) {
    wake = std::min(wake, source->dueAt());
    int fd = source->fd();
    if (!selectable(fd)) continue;
    if (source->events() & POLLIN) FD_SET(fd, &readable);
    if (source->events() & POLLOUT) FD_SET(fd, &writable);
    highest = std::max(highest, fd);
  }
  timespec wait{};
  if (std::isfinite(wake)) wait = timespecOf(std::max(0.0, wake - monotonicNow()));
  // A signal ends the wait with EINTR and leaves the sets as they were: nothing reads as ready.
  if (pselect(highest + 1, &readable, &writable, nullptr, std::isfinite(wake) ? &wait : nullptr,
              &open) < 0) {
    FD_ZERO(&readable);
    FD_ZERO(&writable);
  }
  const double now = monotonicNow();
  // Which descriptors were ready is read before any source wakes, since waking one may close a
  // descriptor or open another; a time that another source's wake made due is kept now.
  std::vector<bool> ready;
  for (const WakeSource* source : sources) {
    int fd = source->fd();
    ready.push_back(selectable(fd) && (FD_ISSET(fd, &readable) || FD_ISSET(fd, &writable)));
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (ready[i] || now >= sources[i]->dueAt()) sources[i]->wake(now);
  }
}
