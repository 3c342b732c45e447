// A room's folders: each queue's folder name, and its folder opened beneath the room's, never
// through a link.
#include "RoomFolder.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kSha256Bytes = 32;
// A folder is opened for its descriptor alone: never a link, never anything but a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string systemdEscape(const std::string& text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == ':' || c == '_' || (c == '.' && i > 0)) {
      name += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      name += escaped;
    }
  }
  return name;
}

// The panel's unit cuts the name the same way, with printf and sha256sum.
std::string fittedName(const std::string& name) {
  if (name.size() <= kFileNameMax) return name;
  unsigned char hash[kSha256Bytes];
  char hex[2 * kSha256Bytes + 1];
  // A library without SHA-256 leaves the name as it is, which its folder then says is too long.
  if (cupsHashData("sha2-256", name.data(), name.size(), hash, sizeof hash) !=
          static_cast<ssize_t>(sizeof hash) ||
      cupsHashString(hash, sizeof hash, hex, sizeof hex) == nullptr) {
    return name;
  }
  return name.substr(0, kFileNameMax - 1 - kCutNameHashDigits) + "~" +
         std::string(hex, kCutNameHashDigits);
}

bool othersMayReplace(uid_t owner, mode_t mode, uid_t user) {
  // Root may write anywhere, so a folder of root's is as safe as one of the feed's own.
  const bool trusted = owner == user || owner == 0;
  const bool othersWrite = !trusted || (mode & (S_IWGRP | S_IWOTH)) != 0;
  return othersWrite && !(trusted && (mode & S_ISVTX) != 0);
}

RoomFolder::RoomFolder(int room, const std::string& roomPath, std::string name, mode_t mode)
    : room_(room), name_(std::move(name)), path_(roomPath + "/" + name_), mode_(mode) {}

int RoomFolder::open(std::string& why) const {
  int fd = ::openat(room_, name_.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(room_, name_.c_str(), mode_) != 0 && errno != EEXIST) {
      why = std::strerror(errno);
      return -1;
    }
    fd = ::openat(room_, name_.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    const int error = errno;
    struct stat found {};
    const bool seen = (error == ELOOP || error == ENOTDIR) &&
                      ::fstatat(room_, name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (seen && S_ISLNK(found.st_mode)) {
      why = path_ + " is a symbolic link, which the feed does not follow";
    } else if (seen && !S_ISDIR(found.st_mode)) {
      why = path_ + " is not a folder";
    } else {
      why = std::strerror(error);
    }
    return -1;
  }
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (held.st_uid != ::geteuid()) {
    why = path_ + " is not the feed's own folder: its owner is uid " + std::to_string(held.st_uid);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool RoomFolder::make() const {
  std::string why;
  const int fd = open(why);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

RoomFolders::~RoomFolders() {
  if (fd_ >= 0) ::close(fd_);
}

bool RoomFolders::open(const std::string& dir, mode_t mode, std::string& why, bool& refused) {
  refused = false;
  path_ = dir;
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Made by the feed, it is the feed's own; one that another made meanwhile is checked as any.
  if (fd_ < 0 && errno == ENOENT && (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST)) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  struct stat found {};
  if (fd_ < 0 || ::fstat(fd_, &found) != 0) {
    why = "cannot open " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (othersMayReplace(found.st_uid, found.st_mode, ::geteuid())) {
    why = "--folders " + dir + " may be written by another user (owner uid " +
          std::to_string(found.st_uid) + ", mode " + modeText(found.st_mode) +
          "), who could put a link in place of a queue's folder";
    refused = true;
    return false;
  }
  return true;
}

RoomFolder RoomFolders::folder(const std::string& queue, mode_t mode) const {
  return RoomFolder(fd_, path_, fittedName(systemdEscape(queue)), mode);
}
