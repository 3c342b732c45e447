// The status file's folder watched, so that a file someone else removed or changed is put back.
#pragma once

#include <string>

/// Tells the feed's loop, through a descriptor it can wait on, that something in the folder of
/// the status file changed; where the system has no such watch, the file is looked at on each
/// pass only.
class FileWatch {
 public:
  /// Watches the folder that holds path.
  explicit FileWatch(const std::string& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  /// The descriptor that reads as ready after a change, or -1 when nothing is watched.
  int fd() const { return fd_; }

  /// Takes what the watch has gathered, so that it reads as ready only after the next change.
  void drain();

 private:
  int fd_ = -1;
};
