// The status file kept in step: the record written when it changes, put back when someone else changes it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "RoomFolder.h"
#include "StatusFile.h"

/// Keeps the status file at path showing the latest record: written whole when the record
/// changes, and again when the file was removed or changed by someone else; a write that fails
/// is tried again each time and said once on standard error.
class StatusKeeper {
 public:
  /// For the file at path, as the path finds it, written with mode.
  StatusKeeper(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  /// For the status file in a room's folder, written within that folder's descriptor with
  /// mode, so that no link, planted before or after, leads the file elsewhere.
  StatusKeeper(RoomFolder folder, mode_t mode)
      : path_(folder.path() + "/" + kStatusFileName), mode_(mode), folder_(std::move(folder)) {}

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
  /// The file's path, as lines on standard error name it.
  const std::string& path() const { return path_; }

 private:
  /// Whether the file is still the one the feed last wrote.
  bool intact() const;
  /// Writes bytes into the file, and notes its stamp; gives why it could not, or nothing.
  std::string write(const std::string& bytes);

  std::string path_;
  mode_t mode_;
  /// The room's folder the file is in; none for a file found by its path.
  std::optional<RoomFolder> folder_;
  PrinterStatus shown_{};
  std::string written_;
  bool failing_ = false;
  struct stat stamp_ {};
};
