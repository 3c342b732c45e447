// The status file kept in step: the record written when it changes, put back when someone else
// changes it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "StatusFile.h"

/// Keeps the status file at path showing the latest record: written whole when the record
/// changes, and again when the file was removed or changed by someone else; a write that fails
/// is tried again each time and said once on standard error.
class StatusKeeper {
 public:
  /// For the file at path, written with mode.
  StatusKeeper(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

  /// Shows status: writes the file unless it already holds it as the feed left it.
  void show(const PrinterStatus& status);
  /// Writes the file again if it no longer holds what the feed wrote, as after the folder
  /// changed; nothing before the first record is shown.
  void putBack() {
    if (!written_.empty() || failing_) show(shown_);
  }
  /// The record last shown.
  const PrinterStatus& shown() const { return shown_; }
  /// Whether the last write failed.
  bool failing() const { return failing_; }

 private:
  std::string path_;
  mode_t mode_;
  PrinterStatus shown_{};
  std::string written_;
  bool failing_ = false;
  struct stat stamp_ {};
};
