// A room's folders: the names as the panel's unit computes them, who may replace what, the
// folder opened beneath the room's, and its file kept when descriptors run out or a link comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "RoomFolder.h"
#include "StatusKeeper.h"
#include "TestSupport.h"

namespace {

constexpr uid_t kFeed = 1000;
constexpr uid_t kAnother = 1001;
constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;

std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string statusText(const PrinterStatus& status) {
  StatusText text;
  formatStatus(status, text);
  return std::string(text.view());
}

// The expected names are what systemd-escape and the panel's unit (printf, sha256sum) give.
TEST(RoomFolderTest, FolderNamesAreSystemdEscapesCutToFitAFileName) {
  const std::string syllable = "\xea\xb0\x80";  // 가
  const std::string escapedSyllable = R"(\xea\xb0\x80)";
  const struct {
    const char* what;
    std::string queue;
    std::string folder;
  } kCases[] = {
      {"letters and digits as they are", "office2", "office2"},
      {"a dash escaped", "lab-2", R"(lab\x2d2)"},
      {"a leading dot escaped, a later one kept", ".a.b", R"(\x2ea.b)"},
      {"a space escaped, colon and underscore kept", "kim min:a_b", R"(kim\x20min:a_b)"},
      {"each byte of Hangul escaped", syllable, escapedSyllable},
      {"255 bytes escaped, kept whole", repeat(syllable, 21) + "abc",
       repeat(escapedSyllable, 21) + "abc"},
      {"256 bytes escaped, cut with the hash of the whole", repeat(syllable, 21) + "abcd",
       repeat(escapedSyllable, 19) + R"(\xea\xb0\x~c8e55c9b4f4f78cb)"},
      {"72 bytes of Hangul, 288 escaped", repeat(syllable, 24),
       repeat(escapedSyllable, 19) + R"(\xea\xb0\x~d50dceb0b180201a)"},
      {"300 letters", std::string(300, 'x'), std::string(238, 'x') + "~0d4e2ca9e9cbced7"},
  };
  for (const auto& c : kCases) {
    const std::string folder = fittedName(systemdEscape(c.queue));
    EXPECT_EQ(folder, c.folder) << c.what;
    EXPECT_LE(folder.size(), kFileNameMax) << c.what;
  }
}

TEST(RoomFolderTest, OthersMayReplaceWhatTheFeedKeepsByTheFoldersOwnerAndMode) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool mayReplace;
  } kCases[] = {
      {"the feed's own, 0755", kFeed, 0755, false},
      {"root's, 0755", kRoot, 0755, false},
      {"the feed's, written by all", kFeed, 0777, true},
      {"the feed's, written by its group", kFeed, 0775, true},
      {"the feed's, sticky, written by all", kFeed, 01777, false},
      {"root's, sticky, written by all, as /tmp", kRoot, 01777, false},
      {"another user's, 0755", kAnother, 0755, true},
      {"another user's, 0555, which its owner may change", kAnother, 0555, true},
      {"another user's, sticky", kAnother, 01777, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(othersMayReplace(c.owner, c.mode, kFeed), c.mayReplace) << c.what;
  }
}

TEST(RoomFolderTest, AFolderIsOpenedBeneathTheRoomNeverThroughALink) {
  ScratchFolder scratch;
  ASSERT_EQ(mkdir("room", 0755), 0);
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(mkdir("room/own", 0700), 0);
  ASSERT_EQ(symlink("../elsewhere", "room/link"), 0);
  std::ofstream("room/file") << "x";
  ASSERT_EQ(mkdir("room/another", 0755), 0);
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(chown("room/another", kNobody, kNobody), 0);
  }
  const int room = open("room", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(room, 0);
  const struct {
    const char* name;
    bool opened;
    std::string why;
  } kCases[] = {
      {"missing", true, ""},
      {"own", true, ""},
      {"link", false, "room/link is a symbolic link, which the feed does not follow"},
      {"file", false, "room/file is not a folder"},
      {"another", !asRoot,
       asRoot ? "room/another is not the feed's own folder: its owner is uid 65534" : ""},
  };
  for (const auto& c : kCases) {
    std::string why;
    const int fd = RoomFolder(room, "room", c.name, 0750).open(why);
    EXPECT_EQ(fd >= 0, c.opened) << c.name << ": " << why;
    EXPECT_EQ(why, c.why) << c.name;
    if (fd >= 0) close(fd);
  }
  struct stat made {};
  ASSERT_EQ(lstat("room/missing", &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777 & ~0750u, 0u);
  close(room);
}

// The room's other queues go on meanwhile, since each keeper fails on its own.
TEST(RoomFolderTest, AKeeperOutOfDescriptorsSaysSoOnceAndWritesWhenItHasThemAgain) {
  ScratchFolder scratch;
  const int room = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(room, 0);
  StatusKeeper keeper(RoomFolder(room, scratch.path(), "office", 0755), 0644);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  testing::internal::CaptureStderr();
  // The lowest free descriptor as the limit: the next one opened is over it.
  const int lowest = dup(STDERR_FILENO);
  close(lowest);
  rlimit none = limit;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  keeper.show(typicalStatus());
  const bool failedWithout = keeper.failing();
  keeper.show(with(typicalStatus(), {.userDone = 4}));
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failedWithout);
  EXPECT_EQ(said, "ScreenFeed: cannot write " + scratch.path() +
                      "/office/Screen_Interface.txt: Too many open files\n");
  keeper.putBack();
  EXPECT_FALSE(keeper.failing());
  EXPECT_EQ(contents("office/Screen_Interface.txt"),
            statusText(with(typicalStatus(), {.userDone = 4})));
  close(room);
}

TEST(RoomFolderTest, AKeeperNeverWritesThroughALinkPutInPlaceOfItsFolder) {
  ScratchFolder scratch;
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  const int room = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(room, 0);
  StatusKeeper keeper(RoomFolder(room, ".", "office", 0755), 0644);
  keeper.show(typicalStatus());
  ASSERT_EQ(contents("office/Screen_Interface.txt"), statusText(typicalStatus()));
  ASSERT_EQ(rename("office", "moved"), 0);
  ASSERT_EQ(symlink("elsewhere", "office"), 0);
  testing::internal::CaptureStderr();
  keeper.show(with(typicalStatus(), {.userDone = 4}));
  keeper.putBack();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(keeper.failing());
  EXPECT_EQ(said,
            "ScreenFeed: cannot write ./office/Screen_Interface.txt: ./office is a symbolic "
            "link, which the feed does not follow\n");
  EXPECT_EQ(access("elsewhere/Screen_Interface.txt", F_OK), -1);
  close(room);
}

}  // namespace
