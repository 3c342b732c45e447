// The status files' folders watched, so that a file someone else removed or changed is put back.
#include "FileWatch.h"

#include <unistd.h>

#include <cstring>
#include <set>
#include <utility>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace {

#if defined(__linux__)
// The feed's own writes show too (a new file renamed into place), and cost a look at the file.
constexpr unsigned kChanges = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
#endif
constexpr std::size_t kEventsBuffer = 4096;

}  // namespace

FileWatch::FileWatch() {
#if defined(__linux__)
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) close(fd_);
}

void FileWatch::add(const std::string& path, std::function<void()> changed) {
#if defined(__linux__)
  std::string::size_type slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int watch = fd_ >= 0 ? inotify_add_watch(fd_, folder.c_str(), kChanges) : -1;
  if (watch >= 0) watched_[watch] = std::move(changed);
#else
  (void)path;
  (void)changed;
#endif
}

void FileWatch::wake(double) {
  std::set<int> changed;
#if defined(__linux__)
  alignas(inotify_event) char events[kEventsBuffer];
  ssize_t length;
  while (fd_ >= 0 && (length = read(fd_, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      changed.insert(event.wd);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
#endif
  for (int watch : changed) {
    auto folder = watched_.find(watch);
    if (folder != watched_.end()) folder->second();
  }
}
