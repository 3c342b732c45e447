// The demo writer in examples/ must only ever leave complete status files for the screen.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "StatusFile.h"
#include "StatusPanel.h"
#include "TestSupport.h"

extern char** environ;

namespace {

const std::string kWriter = DEMO_WRITER;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[512];
  for (std::size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    out.append(chunk, count);
  pclose(pipe);
  return out;
}

// Two records that differ in every field: a read into each fills every field exactly when
// the two come out the same.
PrinterStatus everyField(std::int32_t number, std::string_view name) {
  return with({}, {.paperAmount = number,
                   .inkAmount = number,
                   .userName = name,
                   .userDone = number,
                   .userTotal = number,
                   .printing = number,
                   .stopPrinter = number,
                   .recharging = number,
                   .stopping = number,
                   .nextName = name,
                   .nextPapers = number});
}
PrinterStatus firstSentinel() { return everyField(-11, "first"); }
PrinterStatus secondSentinel() { return everyField(-22, "second"); }

bool readsAllElevenValues(const std::string& bytes, PrinterStatus& status) {
  PrinterStatus first = firstSentinel();
  PrinterStatus second = secondSentinel();
  parseStatus(bytes, first);
  parseStatus(bytes, second);
  status = first;
  return first == second;
}

TEST(DemoWriterTest, EveryStepIsACompleteStatusFileAndEveryStateShows) {
  std::set<PrinterState> states;
  bool hangul = false;
  for (int step = 0; step < 72; ++step) {
    std::string bytes = run("sh '" + kWriter + "' --print " + std::to_string(step));
    PrinterStatus status;
    ASSERT_TRUE(readsAllElevenValues(bytes, status)) << "step " << step << ": " << bytes;
    states.insert(selectPrinterState(status));
    hangul = hangul || static_cast<unsigned char>(status.userName[0]) >= 0x80;
  }
  EXPECT_EQ(states.size(), 6u) << "Printing, Waiting, Recharging, StopPrinter, Stopping, None";
  EXPECT_TRUE(hangul);
}

class DemoWriterRunTest : public ::testing::TestWithParam<int> {};

TEST_P(DemoWriterRunTest, ReplacesTheFileWholeAndLeavesNoTemporaryFileWhenStopped) {
  ScratchFolder folder;

  setenv("DEMO_INTERVAL", "0.01", 1);
  const char* argv[] = {"sh", kWriter.c_str(), nullptr};
  pid_t writer;
  ASSERT_EQ(posix_spawnp(&writer, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  unsetenv("DEMO_INTERVAL");

  // Reads the file over and over while the writer replaces it every 10 ms, for up to ten
  // seconds or fifty complete reads.
  int complete = 0;
  for (int attempt = 0; attempt < 10000 && complete < 50; ++attempt, usleep(1000)) {
    PrinterStatus first = firstSentinel();
    PrinterStatus second = secondSentinel();
    if (readStatusFile(first) != 0) continue;  // not written yet
    ASSERT_EQ(readStatusFile(second), 0);
    // The two reads may meet different versions, but each must be a whole file.
    EXPECT_NE(first.nextPapers, -11) << "a reader met half a file";
    EXPECT_NE(second.nextPapers, -22) << "a reader met half a file";
    ++complete;
  }
  EXPECT_EQ(complete, 50);

  ASSERT_EQ(kill(writer, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + GetParam()) << status;

  DIR* dir = opendir(".");
  ASSERT_NE(dir, nullptr);
  std::set<std::string> left;
  while (dirent* entry = readdir(dir)) left.insert(entry->d_name);
  closedir(dir);
  EXPECT_EQ(left, (std::set<std::string>{".", "..", kStatusFileName}));
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoWriterRunTest, ::testing::Values(SIGHUP, SIGINT, SIGTERM));

}  // namespace
