// The status file's folder watched, so that a file someone else removed or changed is put back.
#pragma once

#include <functional>
#include <string>

#include "WakeSource.h"

/// Wakes the feed's loop when something in the folder of the status file changed, and calls
/// back; where the system has no such watch, the file is looked at on each write only.
class FileWatch : public WakeSource {
 public:
  /// Watches the folder that holds path; changed is called after each change.
  FileWatch(const std::string& path, std::function<void()> changed);
  ~FileWatch() override;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  /// The descriptor that reads as ready after a change, or -1 when nothing is watched.
  int fd() const override { return fd_; }
  /// Takes what the watch has gathered, so that it reads as ready only after the next change,
  /// and calls back.
  void wake(double now) override;

 private:
  int fd_ = -1;
  std::function<void()> changed_;
};
