// A room's folders: each queue's folder name, and its folder opened beneath the room's, never
// through a link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

/// The longest name a file may have in a folder, as Linux's file systems take it.
constexpr std::size_t kFileNameMax = 255;
/// How many hex digits of the whole name's SHA-256 end a name cut to fit.
constexpr std::size_t kCutNameHashDigits = 16;

/// The text as systemd-escape writes it: every byte but a letter, a digit, ':', '_' and a '.'
/// that does not lead as \xNN.
std::string systemdEscape(const std::string& text);
/// The name itself when it fits in a file name; otherwise its first bytes, a '~' (which
/// systemd-escape never leaves) and kCutNameHashDigits hex digits of the whole name's SHA-256,
/// kFileNameMax bytes in all.
std::string fittedName(const std::string& name);
/// Whether a user other than user and root may put an entry of their own in place of one of
/// the feed's in a folder of this owner and mode: they may write in it, and it is not sticky
/// and owned by user or root (where others may only add names of their own).
bool othersMayReplace(uid_t owner, mode_t mode, uid_t user);

/// A queue's folder in a room: opened beneath the room's folder by its descriptor, never
/// through a symbolic link, made when missing, and refused unless it is a folder of the
/// feed's user.
class RoomFolder {
 public:
  /// The folder name of the room's folder, whose descriptor is room and whose path is
  /// roomPath, made with mode when missing.
  RoomFolder(int room, const std::string& roomPath, std::string name, mode_t mode);

  /// Opens the folder, making it when missing: gives a descriptor the caller closes, or -1
  /// with why (the system's error, or what the folder is instead of the feed's own).
  int open(std::string& why) const;
  /// Makes the folder now when missing; gives whether it is the feed's own.
  bool make() const;
  /// The room's folder's descriptor, beneath which this folder lies.
  int room() const { return room_; }
  /// The folder's name in the room's folder.
  const std::string& name() const { return name_; }
  /// The folder's path, as lines on standard error name it.
  const std::string& path() const { return path_; }

 private:
  int room_;
  std::string name_;
  std::string path_;
  mode_t mode_;
};

/// A room's folder, DIR, held open for as long as the room runs, so that each queue's folder
/// is found beneath it whatever becomes of the path.
class RoomFolders {
 public:
  RoomFolders() = default;
  ~RoomFolders();
  RoomFolders(const RoomFolders&) = delete;
  RoomFolders& operator=(const RoomFolders&) = delete;

  /// Opens dir, made with mode when it is missing (its parent is not made); false with why when
  /// it cannot be opened, and, with refused set, when another user may replace what the feed
  /// keeps in it (othersMayReplace).
  bool open(const std::string& dir, mode_t mode, std::string& why, bool& refused);
  /// The folder of queue: systemdEscape's name, fitted to a file name.
  RoomFolder folder(const std::string& queue, mode_t mode) const;

 private:
  int fd_ = -1;
  std::string path_;
};
