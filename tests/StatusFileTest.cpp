/*
 * Checks the status record's reader and writer: byte strings are parsed in memory, files and a
 * socket are read through descriptors, and written records are parsed back. The reading tests
 * start from the record earlier() gives and compare afterwards, so a field changed by mistake
 * shows as clearly as one read wrongly. Whole records are compared by field, names only up to
 * their terminating zero. The tables are built at start-up from kFull, the byte-string constants
 * and repeat(); constants in one file are initialised from top to bottom, so these must stay above
 * the tables that use them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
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
PrinterStatus earlier() {
  // No field is zero or empty, so a reader that cleared the record before filling it would be
  // caught too. The designators must follow the order in which Changes declares its members.
  return with({}, {.paperAmount = 7,
                   .inkAmount = 77,
                   .userName = "old",
                   .userDone = 1,
                   .userTotal = 2,
                   .printing = 3,
                   .stopPrinter = 4,
                   .recharging = 5,
                   .stopping = 6,
                   .nextName = "oldnext",
                   .nextPapers = 9});
}

// The cases below rely on its exact values: 120, 3500, kim, 3, 10, 1, 0, 0, 0, lee, 5.
const PrinterStatus kFull = typicalStatus();

// One character of two bytes, neither of them ASCII. Eleven copies take 22 bytes and fit a name of
// 23; a twelfth would end at byte 24.
const std::string kHangulSyllable = "\xB0\xA1";

// Counts pieces, not bytes: a two-byte piece repeated 11 times gives 22 bytes. A count of zero or
// less gives an empty string.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

struct ReadCase {
  const char* what;
  // A std::string, so that a case can be put together from repeated pieces.
  std::string bytes;
  // The whole record after the read, fields the input never reaches included.
  PrinterStatus expected;
};

// Cases that stop early build on earlier(), so the fields after the stop must keep its values. For
// the empty name line, the blank line is mere whitespace: "3" becomes the user name, 10, 1, 0, 0
// and 0 fill the next five numbers, and "lee" then meets stopping, which stays 6 along with the
// two fields after it. In "12abc" the number ends at the letter, so 12 is kept and the ink amount
// stops at "abc".
const ReadCase kReadCases[] = {
    {"one value per line", "120\n3500\nkim\n3\n10\n1\n0\n0\n0\nlee\n5\n", kFull},
    {"eleven values on one line", "120 3500 kim 3 10 1 0 0 0 lee 5", kFull},
    {"carriage return and line feed",
     "120\r\n3500\r\nkim\r\n3\r\n10\r\n1\r\n0\r\n0\r\n0\r\nlee\r\n5\r\n", kFull},
    {"any whitespace, or none after a number", " \t120\v\f3500kim \r3\n\n10 1 0 0 0 lee 5", kFull},
    {"empty file changes nothing", "", earlier()},
    {"whitespace only changes nothing", " \r\n\t\n\v\f ", earlier()},
    {"fewer values keep the rest", "50 60 bob",
     with(earlier(), {.paperAmount = 50, .inkAmount = 60, .userName = "bob"})},
    {"empty line for a name shifts the values until an integer field meets a name",
     "120\n3500\n\n3\n10\n1\n0\n0\n0\nlee\n5\n",
     with(earlier(), {.paperAmount = 120,
                      .inkAmount = 3500,
                      .userName = "3",
                      .userDone = 10,
                      .userTotal = 1,
                      .printing = 0,
                      .stopPrinter = 0,
                      .recharging = 0})},
    {"digits then letters stop at the ink amount", "12abc\n3500\nkim\n",
     with(earlier(), {.paperAmount = 12})},
    {"negative values and a flag of minus one", "-5 -1 kim -3 -10 -1 0 -1 0 lee -7",
     with({}, {.paperAmount = -5,
               .inkAmount = -1,
               .userName = "kim",
               .userDone = -3,
               .userTotal = -10,
               .printing = -1,
               .stopPrinter = 0,
               .recharging = -1,
               .stopping = 0,
               .nextName = "lee",
               .nextPapers = -7})},
    {"a plus sign", "+5 +0 kim",
     with(earlier(), {.paperAmount = 5, .inkAmount = 0, .userName = "kim"})},
    {"a sign without digits stops", "5 - 6 kim", with(earlier(), {.paperAmount = 5})},
    {"a letter where a number belongs stops", "x 6 kim", earlier()},
    {"surplus values are ignored", "120 3500 kim 3 10 1 0 0 0 lee 5 999 extra values", kFull},
    {"the extremes of 32 bits", "2147483647 -2147483648 kim 0000000000002 -0",
     with(earlier(), {.paperAmount = INT32_MAX,
                      .inkAmount = INT32_MIN,
                      .userName = "kim",
                      .userDone = 2,
                      .userTotal = 0})},
    {"one past the largest stops", "2147483648 5", earlier()},
    {"one past the smallest stops", "1 -2147483649 kim", with(earlier(), {.paperAmount = 1})},
    {"endless digits stop", "1 2 kim 99999999999999999999999999 4",
     with(earlier(), {.paperAmount = 1, .inkAmount = 2, .userName = "kim"})},
    {"a name of 23 bytes is read whole", "1 2 abcdefghijklmnopqrstuvw 3",
     with(
         earlier(),
         {.paperAmount = 1, .inkAmount = 2, .userName = "abcdefghijklmnopqrstuvw", .userDone = 3})},
    {"a longer name keeps 23 bytes and the next value follows the run",
     "1 2 abcdefghijklmnopqrstuvwxyz0123 3 4",
     with(earlier(), {.paperAmount = 1,
                      .inkAmount = 2,
                      .userName = "abcdefghijklmnopqrstuvw",
                      .userDone = 3,
                      .userTotal = 4})},
    {"a longer name never splits a two-byte character", "1 2 " + repeat(kHangulSyllable, 12) + " 3",
     with(earlier(), {.paperAmount = 1,
                      .inkAmount = 2,
                      .userName = repeat(kHangulSyllable, 11),
                      .userDone = 3})},
    {"the cut counts characters from the start of the name",
     "1 2 a" + repeat(kHangulSyllable, 12) + " 3",
     with(earlier(), {.paperAmount = 1,
                      .inkAmount = 2,
                      .userName = "a" + repeat(kHangulSyllable, 11),
                      .userDone = 3})},
    {"a two-byte character after 22 bytes is left out whole",
     "1 2 abcdefghijklmnopqrstuv" + kHangulSyllable + " 3",
     with(earlier(),
          {.paperAmount = 1, .inkAmount = 2, .userName = "abcdefghijklmnopqrstuv", .userDone = 3})},
    {"eleven Hangul syllables and a letter fill 23 bytes",
     "1 2 " + repeat(kHangulSyllable, 11) + "z",
     with(earlier(),
          {.paperAmount = 1, .inkAmount = 2, .userName = repeat(kHangulSyllable, 11) + "z"})},
    {"bytes outside ASCII are never whitespace", "1 2 a\x85\xA0z 3",
     with(earlier(), {.paperAmount = 1, .inkAmount = 2, .userName = "a\x85\xA0z", .userDone = 3})},
    {"a long next name is cut and the paper count still follows",
     "1 2 kim 3 4 0 0 0 0 " + std::string(40, 'n') + " 8",
     with({}, {.paperAmount = 1,
               .inkAmount = 2,
               .userName = "kim",
               .userDone = 3,
               .userTotal = 4,
               .nextName = std::string(23, 'n'),
               .nextPapers = 8})},
    {"a name at the end of the file", "1 2 kim",
     with(earlier(), {.paperAmount = 1, .inkAmount = 2, .userName = "kim"})},
};

TEST(ParseStatusTest, ReadsFieldsInOrderAndKeepsWhatItDoesNotReach) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case, so that nothing read by one case can hide a miss in the next.
    PrinterStatus status = earlier();
    parseStatus(c.bytes, status);
    EXPECT_EQ(status, c.expected);
  }
}

// Names of 22, 23 and 24 bytes around the 23-byte limit, made of each kind of byte the reader
// treats apart: plain ASCII, the lead and trail of a two-byte character (trails from 0xA1 and,
// in code page 949, below 0x80), control bytes next to the whitespace range, and bytes above
// 0x7F that are not whitespace.
struct NameCase {
  const char* what;
  std::string name;  // as it stands in the file
  std::string kept;  // the exact bytes the record keeps
};

// One byte short of the limit, so whatever a case appends starts at byte 23, where the cut is
// decided.
const std::string kPlain22 = "abcdefghijklmnopqrstuv";
const std::string kSyllable = "\xB0\xA1";
// Written as two literals because a hex escape takes every hex digit that follows: "\x81A" would
// be read as a single escape.
const std::string kCp949Char =
    "\x81"
    "A";  // a lead byte with a trail below 0x80

// The cut depends on where a character ends, not on where it begins. 22 plain bytes and a syllable
// would end at byte 24, so the syllable goes whole and 22 bytes stay; a letter and 11 syllables
// end exactly at byte 23 and all stay. A lead byte that is the last of its name has no trail,
// since the blank after it ends the name, and is kept as a single byte.
const NameCase kNameCases[] = {
    {"22 plain bytes", kPlain22, kPlain22},
    {"23 plain bytes", kPlain22 + "w", kPlain22 + "w"},
    {"24 plain bytes keep 23", kPlain22 + "wx", kPlain22 + "w"},
    {"11 syllables, 22 bytes", repeat(kSyllable, 11), repeat(kSyllable, 11)},
    {"11 syllables and a letter, 23 bytes", repeat(kSyllable, 11) + "z",
     repeat(kSyllable, 11) + "z"},
    {"a letter and 11 syllables end a trail at byte 23", "a" + repeat(kSyllable, 11),
     "a" + repeat(kSyllable, 11)},
    {"12 syllables keep 11: the 12th would end at byte 24", repeat(kSyllable, 12),
     repeat(kSyllable, 11)},
    {"a letter, 11 syllables and a letter keep the trail at byte 23",
     "a" + repeat(kSyllable, 11) + "b", "a" + repeat(kSyllable, 11)},
    {"11 syllables and two letters keep the first letter", repeat(kSyllable, 11) + "yz",
     repeat(kSyllable, 11) + "y"},
    {"a lead byte as the 23rd of 23 is kept", kPlain22 + "\xB0", kPlain22 + "\xB0"},
    {"a lead byte as the 23rd of 24 goes with its trail", kPlain22 + kSyllable, kPlain22},
    {"a lead byte as the 23rd of 25 goes with its trail", kPlain22 + kSyllable + "z", kPlain22},
    {"a trail below 0x80 goes with its lead at byte 23", kPlain22 + kCp949Char, kPlain22},
    {"a trail below 0x80 at byte 23 is kept with its lead", "a" + repeat(kCp949Char, 11) + "b",
     "a" + repeat(kCp949Char, 11)},
    {"a trail that is also a lead byte pairs with the lead before it",
     "a" + repeat("\xB0\xB0", 11) + "b", "a" + repeat("\xB0\xB0", 11)},
    {"0x80 and 0xFF are single bytes", repeat("\x80\xFF", 11) + "ab", repeat("\x80\xFF", 11) + "a"},
    {"23 control bytes", std::string(23, '\x01'), std::string(23, '\x01')},
    {"24 control bytes keep 23", std::string(24, '\x1B'), std::string(23, '\x1B')},
    {"the bytes beside the whitespace range are name bytes",
     std::string(11, '\x08') + std::string(12, '\x0E') + "\x1F\x7F",
     std::string(11, '\x08') + std::string(12, '\x0E')},
    {"a control byte as the 23rd of 24", kPlain22 + "\x7F\x7F", kPlain22 + "\x7F"},
    {"a lead byte before a control byte pairs with it", kPlain22 + "\xB0\x01", kPlain22},
};

TEST(ParseStatusTest, NamesAroundTheLimitKeepTheirExactBytes) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.what);
    PrinterStatus status = earlier();
    // All eleven values are given and the same name fills both name fields, so one case checks the
    // limit in both places. The 3 and the 8 would not land in their fields if bytes beyond the cut
    // were taken for the next value.
    parseStatus("1 2 " + c.name + " 3 4 0 0 0 0 " + c.name + " 8", status);
    EXPECT_EQ(nameOf(status.userName), c.kept);
    EXPECT_EQ(nameOf(status.nextName), c.kept);
    EXPECT_EQ(status.userDone, 3) << "the value after the user name follows the run";
    EXPECT_EQ(status.nextPapers, 8) << "the value after the next name follows the run";
  }
}

TEST(ParseStatusTest, AShorterNameLeavesNoBytesOfTheLongerOne) {
  PrinterStatus status = earlier();
  parseStatus("1 2 abcdefghijklmnopqrstuvw", status);
  // Reads into the same record without resetting it, so the 23 bytes of the first name are still
  // there when the shorter one is stored.
  parseStatus("1 2 xy", status);
  // Compares up to the first zero byte, so it holds only if a zero stands directly after "xy".
  EXPECT_STREQ(status.userName, "xy");
}

TEST(ParseStatusTest, AZeroByteInANameEndsItAsAString) {
  PrinterStatus status = earlier();
  // The length of 11 must be given: built from the literal alone, the string would end at the zero
  // byte. The 3 is still read as the next value, so the zero ends neither the run of name bytes
  // nor the input.
  parseStatus(std::string("1 2 ab\0cd 3", 11), status);
  EXPECT_STREQ(status.userName, "ab");
  EXPECT_EQ(status.userDone, 3);
}

TEST(ParseStatusTest, TheBytesThatBeginATwoByteCharacterAreThoseFrom0x81To0xFE) {
  // After 22 bytes, a byte that begins a two-byte character does not fit and is left out with
  // the byte after it; any other byte is kept as the 23rd.
  const std::string kFirst22 = "abcdefghijklmnopqrstuv";
  // Takes the values on both sides of each end of the range: 0x80 and 0x81, 0xFE and 0xFF.
  for (unsigned char byte : {0x7F, 0x80, 0x81, 0xA1, 0xFE, 0xFF}) {
    const bool begins = byte >= 0x81 && byte <= 0xFE;
    PrinterStatus status = earlier();
    // With 0x81, the pair 0x81 0xA1 would take bytes 23 and 24, so 22 bytes remain. With 0x80,
    // that byte stands alone as the 23rd and the cut falls after it. The cast is needed because a
    // std::string cannot be joined to an unsigned char.
    parseStatus("1 2 " + kFirst22 + static_cast<char>(byte) + "\xA1zz 3", status);
    SCOPED_TRACE(::testing::Message() << "byte " << int(byte));
    EXPECT_EQ(nameOf(status.userName), begins ? kFirst22 : kFirst22 + static_cast<char>(byte));
  }
}

// Each test runs in a folder of its own, where the status file is looked up.
class ReadStatusFileTest : public ::testing::Test {
 protected:
  static void writeFile(const std::string& bytes) {
    // Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
    // by the end of this statement, before a test reads it. Binary mode keeps the bytes as given.
    std::ofstream(kStatusFileName, std::ios::binary) << bytes;
  }

  // Made anew for each test, before its body runs, and kept until the test ends.
  ScratchFolder folder_;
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
    // With 4090 blanks the chunk ends inside 3500, after "35"; with 4094 it ends after "12", and
    // with 4095 or 8191 after the "1" of 120. With 4096 the first chunk is all blanks. The name of
    // 5000 bytes is longer than a chunk, so its run spans a boundary for every lead.
    std::string bytes =
        std::string(lead, ' ') + "120 3500 " + std::string(5000, 'k') + "\n3 10 1 0 0 0 lee 5";
    writeFile(bytes);
    PrinterStatus fromFile = earlier();
    PrinterStatus fromMemory = earlier();
    SCOPED_TRACE(::testing::Message() << "after " << lead << " blanks");
    EXPECT_EQ(readStatusFile(fromFile), 0);
    parseStatus(bytes, fromMemory);
    EXPECT_EQ(fromFile, fromMemory);
    // Compares with known values as well, since the two readings could agree and both be wrong.
    EXPECT_EQ(fromFile, with(kFull, {.userName = std::string(23, 'k')}));
  }
}

TEST(ReadStatusTest, AReadThatFillsLessThanAChunkEndsTheFile) {
  // What a writer adds after that read would belong to another version of the file. A socket
  // of messages hands the reader the file in two pieces.
  int pair[2];
  // This socket type keeps message boundaries: one read gives at most one message, however large
  // the buffer, so the first read returns 4 bytes.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "1 2 ", 4), 4);
  ASSERT_EQ(write(pair[1], "kim 3", 5), 5);
  // With the writing end closed, a reader that went on would take "kim 3", then meet the end and
  // fail the check below instead of waiting forever.
  close(pair[1]);
  PrinterStatus status = earlier();
  EXPECT_EQ(readStatus(pair[0], status), 0);
  close(pair[0]);
  // The user name is still "old": the second message was never taken.
  EXPECT_EQ(status, with(earlier(), {.paperAmount = 1, .inkAmount = 2}));
}

// A read that meets the end of the file returns 0 and leaves errno as it was, so what an earlier
// call left there (the zone lookup on a machine without /etc/localtime leaves ENOENT) is no error.
TEST_F(ReadStatusFileTest, AReadThatMeetsTheEndIsNoErrorWhateverErrnoHolds) {
  const std::string values = "120 3500 kim 3 10 1 0 0 0 lee 5";
  struct Case {
    const char* what;
    std::string bytes;
    PrinterStatus expected;
  };
  // The values take 31 bytes, so 4065 blanks go before them to fill 4096.
  const Case kCases[] = {
      {"an empty file", "", earlier()},
      // The last value ends the first chunk, so a second read is needed to see it end.
      {"a file of one chunk exactly", std::string(4096 - values.size(), ' ') + values, kFull},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    writeFile(c.bytes);
    PrinterStatus status = earlier();
    // Set last, directly before the read, because writing the file may itself change errno.
    errno = ENOENT;
    EXPECT_EQ(readStatusFile(status), 0);
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(ReadStatusFileTest, AFileThatCannotBeReadGivesItsErrorAndChangesNothing) {
  PrinterStatus status = earlier();
  EXPECT_EQ(readStatusFile(status), ENOENT);
  EXPECT_EQ(status, earlier());

  // A directory can be opened for reading, but read() on it fails with EISDIR, so this covers a
  // failed read where the missing file covers a failed open.
  ASSERT_EQ(mkdir(kStatusFileName, 0755), 0);
  EXPECT_EQ(readStatusFile(status), EISDIR);
  EXPECT_EQ(status, earlier());
}

TEST_F(ReadStatusFileTest, AFileWithoutReadPermissionGivesEacces) {
  writeFile("1 2 kim");
  ASSERT_EQ(chmod(kStatusFileName, 0), 0);
  // Permission bits do not stop root, so the direct check means something only for another user.
  if (geteuid() != 0) {
    PrinterStatus status = earlier();
    EXPECT_EQ(readStatusFile(status), EACCES);
    EXPECT_EQ(status, earlier());
    return;
  }
  // Root reads any file, so the read is tried by a child that has given up root.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  // The child inherits the working directory and so looks up the same file. The folder was opened
  // to others just above; otherwise EACCES could come from the folder and not from the file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user ID is given up, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    PrinterStatus status = earlier();
    // Leaves through _exit, so the child neither runs on into the remaining tests nor flushes
    // output buffers copied from the parent. The result reaches the parent as the exit status.
    _exit(readStatusFile(status) == EACCES && status == earlier() ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is used.
  EXPECT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 0)
      << "1: not EACCES or the record changed; 2: could not drop root";
}

// The writer's output read back gives the same record, so the two sides of the file agree on
// the fields and their order, the extremes of the numbers and names of every allowed length.
TEST(FormatStatusTest, WhatIsWrittenReadsBackAsTheSameRecord) {
  // Changes holds only views of the names. The temporary strings live until the end of the full
  // expression, by which time with() has copied their bytes into the record.
  const PrinterStatus cases[] = {
      kFull,
      with(kFull, {.paperAmount = INT32_MIN, .inkAmount = INT32_MAX, .userDone = -1,
                   .stopPrinter = 1, .recharging = 1, .stopping = 1}),
      with(kFull, {.userName = std::string(kNameMax, 'u'),
                   .nextName = repeat(kHangulSyllable, 11) + "z"}),
      with(kFull, {.userName = "-", .userDone = 0, .userTotal = 0, .nextName = "-"}),
  };
  for (const PrinterStatus& written : cases) {
    StatusText text;
    formatStatus(written, text);
    // Starts from other values, so a line the writer left out would show as a difference.
    PrinterStatus read = earlier();
    parseStatus(text.view(), read);
    EXPECT_EQ(read, written) << text.view();
  }
}

TEST(FormatStatusTest, WritesOneValueALineInFileOrder) {
  StatusText text;
  formatStatus(kFull, text);
  // Fixes the text itself: reading back would still succeed if writer and reader changed their
  // order or separators together.
  EXPECT_EQ(text.view(), "120\n3500\nkim\n3\n10\n1\n0\n0\n0\nlee\n5\n");
}

TEST(FormatStatusTest, TheLongestValuesAllFit) {
  // INT32_MIN has the longest text of any 32-bit value, 11 characters with its sign.
  const PrinterStatus longest =
      with({}, {.paperAmount = INT32_MIN, .inkAmount = INT32_MIN,
                .userName = std::string(kNameMax, 'u'), .userDone = INT32_MIN,
                .userTotal = INT32_MIN, .printing = INT32_MIN, .stopPrinter = INT32_MIN,
                .recharging = INT32_MIN, .stopping = INT32_MIN,
                .nextName = std::string(kNameMax, 'n'), .nextPapers = INT32_MIN});
  StatusText text;
  formatStatus(longest, text);
  // Nine numbers of 12 characters with their line feeds make 108; two names of 23 bytes with
  // theirs make 48, so 156 in all. A buffer too small for them would hold less.
  EXPECT_EQ(text.size, 9 * std::string("-2147483648\n").size() + 2 * (kNameMax + 1));
  // The last 12 characters are the final value and its line feed, so the end was not cut.
  EXPECT_EQ(text.view().substr(text.size - 12), "-2147483648\n");
}

}  // namespace
