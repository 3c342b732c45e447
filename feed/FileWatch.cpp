// The status file's folder watched, so that a file someone else removed or changed is put back.
#include "FileWatch.h"

#include <unistd.h>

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

FileWatch::FileWatch(const std::string& path, std::function<void()> changed)
    : changed_(std::move(changed)) {
#if defined(__linux__)
  std::string::size_type slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), kChanges) < 0) {
    close(fd_);
    fd_ = -1;
  }
#else
  (void)path;
#endif
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) close(fd_);
}

void FileWatch::wake(double) {
  char events[kEventsBuffer];
  while (fd_ >= 0 && read(fd_, events, sizeof events) > 0) {
  }
  changed_();
}
