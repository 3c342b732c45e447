// A read that fails part way through the status file. The test is linked with --wrap=read, so
// the reader's calls of read() come to __wrap_read below, which fails one chosen call with EIO
// and hands the others to the C library's read (__real_read). Named so, the stand-in clashes
// with no declaration of read in the C library's headers, fortified ones included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "StatusFile.h"
#include "TestSupport.h"

namespace {

int callsUntilFailure = 0;  // 0: every call goes through

}  // namespace

extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t size);

extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t size) {
  if (callsUntilFailure > 0 && --callsUntilFailure == 0) {
    errno = EIO;
    return -1;
  }
  return __real_read(fd, buffer, size);
}

namespace {

// The reader takes the file in chunks of 4096 bytes; the first chunk ends in the middle of a
// value, and the read of the second fails. The values before the failure are kept, and the one
// it cut is not taken.
struct CutCase {
  const char* what;
  std::string beforeTheCut, afterTheCut;
  PrinterStatus expected;
};

TEST(ReadErrorTest, ValuesReadBeforeAFailedReadAreKeptAndTheOneItCutIsNot) {
  const PrinterStatus before = with(
      {}, {.userName = "old", .userTotal = 99, .printing = 7, .nextName = "old", .nextPapers = 9});
  const CutCase cases[] = {
      {"a number", "120 3500 kim 3 1", "0 1 0 0 0 lee 5\n",
       with(before, {.paperAmount = 120, .inkAmount = 3500, .userName = "kim", .userDone = 3})},
      {"a name", "120 3500 ki", "m 3 10 1 0 0 0 lee 5\n",
       with(before, {.paperAmount = 120, .inkAmount = 3500})},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::size_t lead = 4096 - c.beforeTheCut.size();
    std::ofstream(kStatusFileName, std::ios::binary)
        << std::string(lead, ' ') << c.beforeTheCut << c.afterTheCut;
    PrinterStatus status = before;
    callsUntilFailure = 2;
    const int error = readStatusFile(status);
    callsUntilFailure = 0;
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(status, c.expected);
  }
}

}  // namespace
