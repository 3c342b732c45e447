// The status files' folders watched, so that a file someone else removed or changed is put back.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "WakeSource.h"

/// Wakes the feed's loop when something in the folder of a status file changed, and calls that
/// file's callback; one watch serves all the files of a feed. Where the system has no such
/// watch, each file is looked at on each write only.
class FileWatch : public WakeSource {
 public:
  FileWatch();
  ~FileWatch() override;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  /// Watches the folder that holds path; changed is called after each change there.
  void add(const std::string& path, std::function<void()> changed);

  /// The descriptor that reads as ready after a change, or -1 when nothing is watched.
  int fd() const override { return watched_.empty() ? -1 : fd_; }
  /// Takes what the watch has gathered, so that it reads as ready only after the next change,
  /// and calls back for each folder that changed.
  void wake(double now) override;

 private:
  int fd_ = -1;
  /// Each folder's watch, and what its change calls.
  std::map<int, std::function<void()>> watched_;
};
