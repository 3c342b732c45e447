// The status file kept in step: the record written when it changes, put back when someone else changes it.
#include "StatusKeeper.h"

#include <fcntl.h>
#include <unistd.h>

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

// Only a look: a folder replaced by a link shows another file here, which the write then
// refuses.
bool StatusKeeper::intact() const {
  const int at = folder_ ? folder_->room() : AT_FDCWD;
  const std::string path = folder_ ? folder_->name() + "/" + kStatusFileName : path_;
  struct stat now {};
  return ::fstatat(at, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, stamp_);
}

std::string StatusKeeper::write(const std::string& bytes) {
  std::string why;
  // A room's folder is opened for each write, so that a room of many queues holds no
  // descriptor for each.
  const int at = folder_ ? folder_->open(why) : AT_FDCWD;
  if (at == -1) return why;
  const std::string path = folder_ ? std::string(kStatusFileName) : path_;
  const int error = writeStatusFile(at, path, bytes, mode_);
  if (error == 0 && ::fstatat(at, path.c_str(), &stamp_, AT_SYMLINK_NOFOLLOW) != 0) stamp_ = {};
  if (folder_) ::close(at);
  return error == 0 ? std::string() : std::strerror(error);
}

void StatusKeeper::show(const PrinterStatus& status) {
  shown_ = status;
  StatusText text;
  formatStatus(status, text);
  std::string bytes(text.view());
  // A failed write is tried again each time, and said only when the failing begins.
  if (bytes == written_ && intact() && !failing_) return;
  const std::string why = write(bytes);
  if (!why.empty() && !failing_) {
    std::fprintf(stderr, "ScreenFeed: cannot write %s: %s\n", path_.c_str(), why.c_str());
  }
  failing_ = !why.empty();
  if (!failing_) written_ = bytes;
}
