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

TEST(ReadErrorTest, ValuesReadBeforeAFailedReadAreKept) {
  // The reader takes the file in chunks of 4096 bytes; the first chunk ends in the middle of
  // the pages in the job ("1" of "10"), and the read of the second fails.
  ScratchFolder folder;
  std::string first = "120 3500 kim 3 ";
  first += std::string(4096 - first.size() - 1, ' ') + "1";
  std::ofstream(kStatusFileName, std::ios::binary) << first << "0 1 0 0 0 lee 5\n";

  const PrinterStatus before =
      with({}, {.userTotal = 99, .printing = 7, .nextName = "old", .nextPapers = 9});
  PrinterStatus status = before;
  callsUntilFailure = 2;
  const int error = readStatusFile(status);
  callsUntilFailure = 0;

  EXPECT_EQ(error, EIO);
  EXPECT_EQ(status,
            with(before, {.paperAmount = 120, .inkAmount = 3500, .userName = "kim", .userDone = 3}))
      << "the values before the failure are kept, and the number it cut is not taken";
}

}  // namespace
