#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "StatusFile.h"
#include "TestSupport.h"

namespace {

// What the record held before the read, so that every field a read does not reach shows.
PrinterStatus earlier() { return makeStatus(7, 77, "old", 1, 2, 3, 4, 5, 6, "oldnext", 9); }

const PrinterStatus kFull = makeStatus(120, 3500, "kim", 3, 10, 1, 0, 0, 0, "lee", 5);

const std::string kHangulSyllable = "\xB0\xA1";

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

PrinterStatus withUser(PrinterStatus status, const std::string& name) {
  std::memset(status.userName, 0, sizeof status.userName);
  name.copy(status.userName, kNameMax);
  return status;
}

struct ReadCase {
  const char* what;
  std::string bytes;
  PrinterStatus expected;
};

const ReadCase kReadCases[] = {
    {"one value per line", "120\n3500\nkim\n3\n10\n1\n0\n0\n0\nlee\n5\n", kFull},
    {"eleven values on one line", "120 3500 kim 3 10 1 0 0 0 lee 5", kFull},
    {"carriage return and line feed",
     "120\r\n3500\r\nkim\r\n3\r\n10\r\n1\r\n0\r\n0\r\n0\r\nlee\r\n5\r\n", kFull},
    {"any whitespace, or none after a number", " \t120\v\f3500kim \r3\n\n10 1 0 0 0 lee 5", kFull},
    {"empty file changes nothing", "", earlier()},
    {"whitespace only changes nothing", " \r\n\t\n\v\f ", earlier()},
    {"fewer values keep the rest", "50 60 bob",
     makeStatus(50, 60, "bob", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"empty line for a name shifts the values until an integer field meets a name",
     "120\n3500\n\n3\n10\n1\n0\n0\n0\nlee\n5\n",
     makeStatus(120, 3500, "3", 10, 1, 0, 0, 0, 6, "oldnext", 9)},
    {"digits then letters stop at the ink amount", "12abc\n3500\nkim\n",
     makeStatus(12, 77, "old", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"negative values and a flag of minus one", "-5 -1 kim -3 -10 -1 0 -1 0 lee -7",
     makeStatus(-5, -1, "kim", -3, -10, -1, 0, -1, 0, "lee", -7)},
    {"a plus sign", "+5 +0 kim", makeStatus(5, 0, "kim", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"a sign without digits stops", "5 - 6 kim",
     makeStatus(5, 77, "old", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"a letter where a number belongs stops", "x 6 kim", earlier()},
    {"surplus values are ignored", "120 3500 kim 3 10 1 0 0 0 lee 5 999 extra values", kFull},
    {"the extremes of 32 bits", "2147483647 -2147483648 kim 0000000000002 -0",
     makeStatus(INT32_MAX, INT32_MIN, "kim", 2, 0, 3, 4, 5, 6, "oldnext", 9)},
    {"one past the largest stops", "2147483648 5", earlier()},
    {"one past the smallest stops", "1 -2147483649 kim",
     makeStatus(1, 77, "old", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"endless digits stop", "1 2 kim 99999999999999999999999999 4",
     makeStatus(1, 2, "kim", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"a name of 23 bytes is read whole", "1 2 abcdefghijklmnopqrstuvw 3",
     makeStatus(1, 2, "abcdefghijklmnopqrstuvw", 3, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"a longer name keeps 23 bytes and the next value follows the run",
     "1 2 abcdefghijklmnopqrstuvwxyz0123 3 4",
     makeStatus(1, 2, "abcdefghijklmnopqrstuvw", 3, 4, 3, 4, 5, 6, "oldnext", 9)},
    {"a longer name never splits a two-byte character", "1 2 " + repeat(kHangulSyllable, 12) + " 3",
     withUser(makeStatus(1, 2, "", 3, 2, 3, 4, 5, 6, "oldnext", 9), repeat(kHangulSyllable, 11))},
    {"a two-byte character after 22 bytes is left out whole",
     "1 2 abcdefghijklmnopqrstuv" + kHangulSyllable + " 3",
     makeStatus(1, 2, "abcdefghijklmnopqrstuv", 3, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"eleven Hangul syllables and a letter fill 23 bytes",
     "1 2 " + repeat(kHangulSyllable, 11) + "z",
     withUser(makeStatus(1, 2, "", 1, 2, 3, 4, 5, 6, "oldnext", 9),
              repeat(kHangulSyllable, 11) + "z")},
    {"bytes outside ASCII are never whitespace", "1 2 a\x85\xA0z 3",
     makeStatus(1, 2, "a\x85\xA0z", 3, 2, 3, 4, 5, 6, "oldnext", 9)},
    {"a long next name is cut and the paper count still follows",
     "1 2 kim 3 4 0 0 0 0 " + std::string(40, 'n') + " 8",
     makeStatus(1, 2, "kim", 3, 4, 0, 0, 0, 0, std::string(23, 'n'), 8)},
    {"a name at the end of the file", "1 2 kim",
     makeStatus(1, 2, "kim", 1, 2, 3, 4, 5, 6, "oldnext", 9)},
};

TEST(ParseStatusTest, ReadsFieldsInOrderAndKeepsWhatItDoesNotReach) {
  for (const ReadCase& c : kReadCases) {
    PrinterStatus status = earlier();
    parseStatus(c.bytes, status);
    EXPECT_EQ(status, c.expected) << c.what;
  }
}

TEST(ParseStatusTest, AShorterNameLeavesNoBytesOfTheLongerOne) {
  PrinterStatus status = earlier();
  parseStatus("1 2 abcdefghijklmnopqrstuvw", status);
  parseStatus("1 2 xy", status);
  EXPECT_STREQ(status.userName, "xy");
}

TEST(ParseStatusTest, AZeroByteInANameEndsItAsAString) {
  PrinterStatus status = earlier();
  parseStatus(std::string("1 2 ab\0cd 3", 11), status);
  EXPECT_STREQ(status.userName, "ab");
  EXPECT_EQ(status.userDone, 3);
}

// Each test runs in a folder of its own, where the status file is looked up.
class ReadStatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/status-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_), 0);
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void writeFile(const std::string& bytes) {
    std::ofstream(kStatusFileName, std::ios::binary) << bytes;
  }

  std::string folder_;
  char previous_[4096];
};

TEST_F(ReadStatusFileTest, ReadsTheFileInTheWorkingDirectory) {
  writeFile("120\n3500\nkim\n3\n10\n1\n0\n0\n0\nlee\n5\n");
  PrinterStatus status = earlier();
  EXPECT_EQ(readStatusFile(status), 0);
  EXPECT_EQ(status, kFull);
}

TEST_F(ReadStatusFileTest, ValuesAcrossChunkBoundariesReadAsFromMemory) {
  // Long runs of whitespace and a long name put values across the reader's 4096-byte chunks.
  for (std::size_t lead : {4090u, 4094u, 4095u, 4096u, 8191u}) {
    std::string bytes =
        std::string(lead, ' ') + "120 3500 " + std::string(5000, 'k') + "\n3 10 1 0 0 0 lee 5";
    writeFile(bytes);
    PrinterStatus fromFile = earlier();
    PrinterStatus fromMemory = earlier();
    EXPECT_EQ(readStatusFile(fromFile), 0);
    parseStatus(bytes, fromMemory);
    EXPECT_EQ(fromFile, fromMemory) << "after " << lead << " blanks";
    EXPECT_EQ(fromFile, makeStatus(120, 3500, std::string(23, 'k'), 3, 10, 1, 0, 0, 0, "lee", 5));
  }
}

TEST_F(ReadStatusFileTest, AFileThatCannotBeReadGivesItsErrorAndChangesNothing) {
  PrinterStatus status = earlier();
  EXPECT_EQ(readStatusFile(status), ENOENT);
  EXPECT_EQ(status, earlier());

  ASSERT_EQ(mkdir(kStatusFileName, 0755), 0);
  EXPECT_EQ(readStatusFile(status), EISDIR);
  EXPECT_EQ(status, earlier());
}

TEST_F(ReadStatusFileTest, AFileWithoutReadPermissionGivesEacces) {
  writeFile("1 2 kim");
  ASSERT_EQ(chmod(kStatusFileName, 0), 0);
  if (geteuid() != 0) {
    PrinterStatus status = earlier();
    EXPECT_EQ(readStatusFile(status), EACCES);
    EXPECT_EQ(status, earlier());
    return;
  }
  // Root reads any file, so the read is tried by a child that has given up root.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    PrinterStatus status = earlier();
    _exit(readStatusFile(status) == EACCES && status == earlier() ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  EXPECT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 0)
      << "1: not EACCES or the record changed; 2: could not drop root";
}

}  // namespace
