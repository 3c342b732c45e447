// The status file kept in step: the record written when it changes, put back when someone else changes it.
#include "StatusKeeper.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "StatusWriter.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void StatusKeeper::show(const PrinterStatus& status) {
  shown_ = status;
  StatusText text;
  formatStatus(status, text);
  std::string bytes(text.view());
  struct stat now {};
  bool intact = stat(path_.c_str(), &now) == 0 && sameFile(now, stamp_);
  // A failed write is tried again each time, and said only when the failing begins.
  if (bytes == written_ && intact && !failing_) return;
  int error = writeStatusFile(AT_FDCWD, path_, bytes, mode_);
  if (error != 0 && !failing_) {
    std::fprintf(stderr, "ScreenFeed: cannot write %s: %s\n", path_.c_str(), std::strerror(error));
  }
  failing_ = error != 0;
  if (error == 0) {
    written_ = bytes;
    if (stat(path_.c_str(), &stamp_) != 0) stamp_ = {};
  }
}
