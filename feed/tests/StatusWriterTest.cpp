// The status file written whole: its bytes, its mode, a planted link, and no temporary file left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StatusWriter.h"
#include "TestSupport.h"

namespace {

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StatusWriterTest, ReplacesTheFileWholeWithTheGivenModeAndLeavesNothingElse) {
  ScratchFolder folder;
  ASSERT_EQ(writeStatusFile(AT_FDCWD, "Screen_Interface.txt", "old\n", 0600), 0);
  ASSERT_EQ(writeStatusFile(AT_FDCWD, "Screen_Interface.txt", "1\n2\n", 0640), 0);
  EXPECT_EQ(contents("Screen_Interface.txt"), "1\n2\n");
  struct stat info {};
  ASSERT_EQ(stat("Screen_Interface.txt", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(folderEntries("."), std::vector<std::string>{"Screen_Interface.txt"});
}

// The new file takes the link's place: the file the link pointed to keeps its bytes.
TEST(StatusWriterTest, APlantedLinkIsReplacedNotFollowed) {
  ScratchFolder folder;
  std::ofstream("target") << "precious";
  ASSERT_EQ(symlink("target", "Screen_Interface.txt"), 0);
  ASSERT_EQ(writeStatusFile(AT_FDCWD, folder.path() + "/Screen_Interface.txt", "new\n", 0644), 0);
  EXPECT_EQ(contents("target"), "precious");
  struct stat info {};
  ASSERT_EQ(lstat("Screen_Interface.txt", &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// Within a folder's descriptor, a link later put in place of the folder leads nowhere.
TEST(StatusWriterTest, WithinAFoldersDescriptorTheFileStaysInThatFolder) {
  ScratchFolder folder;
  ASSERT_EQ(mkdir("office", 0755), 0);
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  const int held = open("office", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(rename("office", "moved"), 0);
  ASSERT_EQ(symlink("elsewhere", "office"), 0);
  EXPECT_EQ(writeStatusFile(held, "Screen_Interface.txt", "new\n", 0644), 0);
  close(held);
  EXPECT_EQ(contents("moved/Screen_Interface.txt"), "new\n");
  EXPECT_EQ(folderEntries("moved"), std::vector<std::string>{"Screen_Interface.txt"});
  EXPECT_EQ(folderEntries("elsewhere"), std::vector<std::string>{});
}

TEST(StatusWriterTest, AFolderThatCannotBeWrittenGivesItsErrorAndKeepsTheFile) {
  ScratchFolder folder;
  ASSERT_EQ(mkdir("locked", 0755), 0);
  ASSERT_EQ(writeStatusFile(AT_FDCWD, "locked/status", "kept\n", 0644), 0);
  ASSERT_EQ(chmod("locked", 0555), 0);
  int error = writeStatusFile(AT_FDCWD, "locked/status", "lost\n", 0644);
  chmod("locked", 0755);
  // Root writes anyway; what it must not do then is leave a temporary file.
  if (geteuid() != 0) {
    EXPECT_EQ(error, EACCES);
  }
  EXPECT_EQ(contents("locked/status"), error == 0 ? "lost\n" : "kept\n");
  EXPECT_EQ(folderEntries("locked"), std::vector<std::string>{"status"});
}

TEST(StatusWriterTest, ARenameOntoAFolderFailsAndRemovesTheTemporaryFile) {
  ScratchFolder folder;
  ASSERT_EQ(mkdir("Screen_Interface.txt", 0755), 0);
  EXPECT_EQ(writeStatusFile(AT_FDCWD, "Screen_Interface.txt", "x\n", 0644), EISDIR);
  EXPECT_EQ(folderEntries("."), std::vector<std::string>{"Screen_Interface.txt"});
}

}  // namespace
