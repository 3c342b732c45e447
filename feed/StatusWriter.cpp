// The status file written whole: a new file beside it, created exclusively, renamed into place.
#include "StatusWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace {

// Names tried for the temporary file before giving up, as mkstemp tries.
constexpr int kTemporaryNameTries = 100;
constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kRandomLetters = 6;

// The temporary file is hidden and names the file it stands in for, in case one is ever left;
// its random end is one of mkstemp's kind, which has no form relative to a folder's descriptor.
std::string temporaryName(const std::string& path) {
  static std::minstd_rand random(std::random_device{}());
  std::string::size_type slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string end;
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kNameLetters - 2);
  for (int i = 0; i < kRandomLetters; ++i) end += kNameLetters[letter(random)];
  return folder + "." + name + "." + end;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

}  // namespace

int writeStatusFile(int folder, const std::string& path, std::string_view bytes, mode_t mode) {
  std::string name;
  int fd = -1;
  // Created exclusively and never through a link, so that a link planted under the name is
  // never followed.
  for (int i = 0; i < kTemporaryNameTries && fd < 0; ++i) {
    name = temporaryName(path);
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = ::fchmod(fd, mode) != 0 ? errno : writeAll(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder, name.c_str(), folder, path.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(folder, name.c_str(), 0);
  return error;
}
