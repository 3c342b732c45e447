// The status file written whole: a new file beside it, created exclusively, renamed into place.
#include "StatusWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// The temporary file is hidden and names the file it stands in for, in case one is ever left.
std::string temporaryPattern(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".XXXXXX";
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

int writeStatusFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string pattern = temporaryPattern(path);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with O_EXCL, so a link planted under the name is never followed.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  int error = ::fchmod(fd, mode) != 0 ? errno : writeAll(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(name.data(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(name.data());
  return error;
}
