// The feed's core as tables: printer and job attributes in, the record and the panel's state out.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "DeviceJob.h"
#include "FeedStatus.h"
#include "PanelName.h"
#include "StatusFile.h"
#include "StatusPanel.h"
#include "TestSupport.h"

namespace {

// An idle printer that knows no paper or ink and has no jobs.
PrinterStatus waiting() {
  return with({}, {.paperAmount = -1, .inkAmount = -1, .userName = "-", .nextName = "-"});
}

const JobAttributes kKimPrinting = {
    .id = 1, .state = kJobProcessing, .user = "kim", .impressions = 10, .impressionsCompleted = 3};
const JobAttributes kLeeWaiting = {.id = 2, .state = kJobPending, .user = "lee", .impressions = 5};

PrinterAttributes printerIn(std::int32_t state, std::vector<std::string> reasons = {}) {
  return {.state = state, .stateReasons = std::move(reasons)};
}

struct FeedCase {
  const char* what;
  PrinterAttributes printer;
  std::vector<JobAttributes> jobs;
  PrinterStatus expected;
  PrinterState shown;
};

const PrinterStatus kKimThenLee =
    with(waiting(),
         {.userName = "kim", .userDone = 3, .userTotal = 10, .nextName = "lee", .nextPapers = 5});

const FeedCase kStateCases[] = {
    {"idle with no jobs", printerIn(kPrinterIdle), {}, waiting(), PrinterState::Waiting},
    {"a job printing and one waiting",
     printerIn(kPrinterProcessing),
     {kKimPrinting, kLeeWaiting},
     with(kKimThenLee, {.printing = 1}),
     PrinterState::Printing},
    {"a printing job of unknown size",
     printerIn(kPrinterProcessing),
     {{.id = 4, .state = kJobProcessing, .user = "kim", .impressionsCompleted = 2}},
     with(waiting(), {.userName = "kim", .userDone = 2, .userTotal = -1, .printing = 1}),
     PrinterState::Printing},
    {"a queue stopped under a job sent back to pending",
     printerIn(kPrinterStopped, {"paused"}),
     {{.id = 1, .state = kJobPending, .user = "kim", .impressions = 10}},
     with(waiting(), {.stopPrinter = 1, .stopping = 1, .nextName = "kim", .nextPapers = 10}),
     PrinterState::StopPrinter},
    {"a printer finishing its job before it pauses",
     printerIn(kPrinterProcessing, {"moving-to-paused"}),
     {kKimPrinting, kLeeWaiting},
     with(kKimThenLee, {.stopping = 1}),
     PrinterState::Stopping},
    {"paper out while printing",
     printerIn(kPrinterProcessing, {"media-empty-error"}),
     {kKimPrinting, kLeeWaiting},
     with(kKimThenLee, {.recharging = 1}),
     PrinterState::Recharging},
    {"paper out wins over a stopped queue",
     printerIn(kPrinterStopped, {"paused", "media-needed-warning"}),
     {},
     with(waiting(), {.recharging = 1}),
     PrinterState::Recharging},
    {"an empty marker supply",
     printerIn(kPrinterProcessing, {"marker-supply-empty-error"}),
     {},
     with(waiting(), {.recharging = 1}),
     PrinterState::Recharging},
    {"empty toner with no severity",
     printerIn(kPrinterIdle, {"toner-empty"}),
     {},
     with(waiting(), {.recharging = 1}),
     PrinterState::Recharging},
    {"a report of paper out is news, not a state",
     printerIn(kPrinterProcessing, {"media-empty-report"}),
     {kKimPrinting},
     with(waiting(), {.userName = "kim", .userDone = 3, .userTotal = 10, .printing = 1}),
     PrinterState::Printing},
    {"low toner is not a refill, nor a jam that is only a warning",
     printerIn(kPrinterIdle, {"toner-low-warning", "media-jam-warning", "media-empty-x"}),
     {},
     waiting(),
     PrinterState::Waiting},
    {"a jammed printer does not print",
     printerIn(kPrinterProcessing, {"media-jam-error"}),
     {kKimPrinting},
     with(waiting(), {.userName = "kim", .userDone = 3, .userTotal = 10, .stopPrinter = 1,
                      .stopping = 1}),
     PrinterState::StopPrinter},
    {"an open door with no severity stops the printer",
     printerIn(kPrinterIdle, {"door-open", "offline-report"}),
     {},
     with(waiting(), {.stopPrinter = 1, .stopping = 1}),
     PrinterState::StopPrinter},
    {"a report that the printer went offline is news, not a state",
     printerIn(kPrinterIdle, {"offline-report", "cover-open-warning"}),
     {},
     waiting(),
     PrinterState::Waiting},
    {"a class printing: its printer that holds the job is out of paper",
     {.state = kPrinterProcessing,
      .members = {printerIn(kPrinterIdle, {"media-jam-error"}),
                  printerIn(kPrinterProcessing, {"media-empty-error"})}},
     {kKimPrinting},
     with(waiting(), {.userName = "kim", .userDone = 3, .userTotal = 10, .recharging = 1}),
     PrinterState::Recharging},
    {"a class idle: a jam at one of its printers waits for a job of the class",
     {.state = kPrinterIdle, .members = {printerIn(kPrinterProcessing, {"media-jam-error"})}},
     {},
     waiting(),
     PrinterState::Waiting},
    {"the next job: highest priority, then the oldest; held jobs are not next",
     printerIn(kPrinterIdle),
     {{.id = 9, .state = kJobPending, .user = "late", .impressions = 1},
      {.id = 3, .state = kJobHeld, .priority = 100, .user = "held", .impressions = 2},
      {.id = 7, .state = kJobPending, .user = "early", .impressions = 3},
      {.id = 8, .state = kJobPending, .priority = 80, .user = "urgent", .impressions = 4}},
     with(waiting(), {.nextName = "urgent", .nextPapers = 4}),
     PrinterState::Waiting},
    {"a waiting job of unknown size, with no user name",
     printerIn(kPrinterIdle),
     {{.id = 2, .state = kJobPending}},
     with(waiting(), {.nextName = "?", .nextPapers = -1}),
     PrinterState::Waiting},
    {"printed pages past the total, as a restarted job counts them",
     printerIn(kPrinterProcessing),
     {{.id = 1,
       .state = kJobProcessing,
       .user = "kim",
       .impressions = 2,
       .impressionsCompleted = 5}},
     with(waiting(), {.userName = "kim", .userDone = 5, .userTotal = 2, .printing = 1}),
     PrinterState::Printing},
};

TEST(FeedStatusTest, FlagsJobsAndTheStateThePanelShows) {
  for (const FeedCase& c : kStateCases) {
    PrinterStatus status = feedStatus(c.printer, c.jobs);
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(selectPrinterState(status), c.shown) << c.what;
  }
}

struct LevelCase {
  const char* what;
  PrinterAttributes printer;
  std::int32_t paper, ink;
};

const std::string kTray = "type=sheetFeedAutoRemovableTray;mediafeed=0;maxcapacity=250;";

const LevelCase kLevelCases[] = {
    {"sheets summed over the trays that know them; -2 and -3 are not sheets",
     {.inputTrays = {kTray + "level=200;name=Tray 1;", kTray + "level=50;", kTray + "level=-2;",
                     kTray + "level=-3;"}},
     250,
     -1},
    {"trays that report no number of sheets", {.inputTrays = {kTray + "level=-2;", kTray}}, -1, -1},
    {"a level that is not a number", {.inputTrays = {kTray + "level=12x;"}}, -1, -1},
    {"sheets beyond 32 bits stay at the largest value",
     {.inputTrays = {kTray + "level=2147483647;", kTray + "level=99999999999999999999;"}},
     INT32_MAX,
     -1},
    {"the lowest marker level, leaving out unknown ones and waste receptacles",
     {.markerLevels = {80, 35, -1, -2, -3, 5},
      .markerTypes = {"toner", "toner", "toner", "ink", "ink", "waste-toner"}},
     -1,
     35},
    {"marker levels with no known value", {.markerLevels = {-1, -2, -3}}, -1, -1},
    {"marker levels past 100 are not levels", {.markerLevels = {INT32_MAX, 101, 70}}, -1, 70},
    {"a supply in percent past 100 is not a level",
     {.supplies = {"class=supplyThatIsConsumed;unit=percent;level=250;"}},
     -1,
     -1},
    {"a class: sheets summed and the lowest ink over its printers",
     {.members = {{.markerLevels = {60}, .inputTrays = {kTray + "level=30;"}},
                  {.markerLevels = {20}, .inputTrays = {kTray + "level=70;"}}}},
     100,
     20},
    {"printer-supply in percent and in units of its capacity; receptacles left out",
     {.supplies = {"index=1;class=supplyThatIsConsumed;type=toner;unit=percent;maxcapacity=100;"
                   "level=60;colorantname=black;",
                   "index=2;class=supplyThatIsConsumed;type=ink;unit=sheets;maxcapacity=200;"
                   "level=50;",
                   "index=3;class=receptacleThatIsFilled;type=wasteToner;unit=percent;level=1;",
                   "index=4;class=supplyThatIsConsumed;type=ink;unit=sheets;maxcapacity=-2;"
                   "level=1;"}},
     -1,
     25},
    {"marker levels and printer-supply together give the lowest of both",
     {.markerLevels = {15}, .supplies = {"class=supplyThatIsConsumed;unit=percent;level=40;"}},
     -1,
     15},
};

TEST(FeedStatusTest, PaperAndInkFromTraysAndSupplies) {
  for (const LevelCase& c : kLevelCases) {
    PrinterStatus status = feedStatus(c.printer, {});
    EXPECT_EQ(status.paperAmount, c.paper) << c.what;
    EXPECT_EQ(status.inkAmount, c.ink) << c.what;
  }
}

const std::string kHangul = "\xEA\xB9\x80";  // U+AE40, in code page 949 B1 E8
const std::string kHangulCp949 = "\xB1\xE8";

std::string times(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

struct NameCase {
  const char* what;
  std::string utf8;
  std::string shown;
};

const NameCase kNameCases[] = {
    {"a plain name", "kim", "kim"},
    {"Hangul in code page 949", "\xEA\xB9\x80\xEB\xAF\xBC\xEC\x88\x98", "\xB1\xE8\xB9\xCE\xBC\xF6"},
    {"a syllable only code page 949 has", "\xEB\x98\xA0", "\x8C\x63"},
    {"spaces, tabs and line breaks", "kim min\tsu\r\n", "kim_min_su__"},
    {"a name made to look like the file's values", "x 999 99 1 0 0 0 y 9", "x_999_99_1_0_0_0_y_9"},
    {"Unicode's other spaces and the C1 controls",
     "a\xC2\xA0"
     "b\xE3\x80\x80"
     "c\xC2\x85\x7F",
     "a_b_c__"},
    {"characters code page 949 lacks", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf?_?"},
    {"malformed UTF-8, one mark a byte", "\xFF\xC3(\xC0\xAF\xED\xA0\x80",
     "?"
     "?(?????"},
    {"a cut at 23 bytes", std::string(30, 'n'), std::string(23, 'n')},
    {"a cut that does not split a two-byte character", times(kHangul, 12), times(kHangulCp949, 11)},
    {"a cut after a one-byte start", "a" + times(kHangul, 12), "a" + times(kHangulCp949, 11)},
};

TEST(FeedStatusTest, NamesBecomeOneValueOfCodePage949) {
  for (const NameCase& c : kNameCases) {
    PrinterStatus status;
    setPanelName(status.userName, c.utf8);
    EXPECT_EQ(nameOf(status.userName), c.shown) << c.what;
  }
}

// The names of the file's values written as a user's name stay one value through the file, so
// every field after them reads as the feed meant.
TEST(FeedStatusTest, ANameCannotShiftTheFieldsAfterIt) {
  const std::vector<JobAttributes> jobs = {
      {.id = 1, .state = kJobProcessing, .user = "x 999 99 1 0 0 0 y 9\n", .impressions = 4},
      {.id = 2, .state = kJobPending, .user = "", .impressions = 2},
  };
  PrinterStatus fed = feedStatus(printerIn(kPrinterProcessing), jobs);
  StatusText text;
  formatStatus(fed, text);
  PrinterStatus read = waiting();
  parseStatus(text.view(), read);
  EXPECT_EQ(read, with(waiting(), {.userName = "x_999_99_1_0_0_0_y_9_",
                                   .userTotal = 4,
                                   .printing = 1,
                                   .nextName = "?",
                                   .nextPapers = 2}));
}

TEST(FeedStatusTest, AFaultShowsStopPrinterAndKeepsPaperAndInk) {
  PrinterStatus fault =
      faultStatus(with(kKimThenLee, {.paperAmount = 120, .inkAmount = 40, .printing = 1}));
  EXPECT_EQ(fault, with(waiting(),
                        {.paperAmount = 120, .inkAmount = 40, .stopPrinter = 1, .stopping = 1}));
  EXPECT_EQ(selectPrinterState(fault), PrinterState::StopPrinter);
}

// The queue's job as CUPS shows it, 3 s after it began processing; its printer's clock is its own.
const JobAttributes kQueueJob = {.id = 40, .state = kJobProcessing, .user = "kim",
                                 .impressions = 3, .impressionsCompleted = 0, .name = "report",
                                 .processingAt = 1000, .upTime = 1003};
const JobAttributes kQueueNext = {.id = 41, .state = kJobPending, .user = "lee", .impressions = 2};
// The printer's job that the queue's backend made for it, 2 s ago by the printer's clock.
const JobAttributes kDeviceJob = {.id = 7, .state = kJobProcessing, .user = "kim",
                                  .impressions = 3, .impressionsCompleted = 1, .name = "report",
                                  .createdAt = 50, .upTime = 52};
// The same job cancelled at the queue, which the printer is still stopping.
const JobAttributes kDeviceJobStopping = [] {
  JobAttributes job = kDeviceJob;
  job.stopping = true;
  return job;
}();

// The queue's job with the pages the scheduler counted of a try before it started it again,
// and the printer's job of that try, made 40 s before this one began.
const JobAttributes kQueueJobCounted = [] {
  JobAttributes job = kQueueJob;
  job.impressionsCompleted = 2;
  return job;
}();
const JobAttributes kDeviceJobBefore = [] {
  JobAttributes job = kDeviceJob;
  job.id = 6;
  job.createdAt = 10;
  return job;
}();

// The fields of a job that a case changes, by name.
struct JobChanges {
  std::optional<std::int32_t> id;
  std::optional<std::int32_t> impressionsCompleted;
  std::optional<std::string> name;
  std::optional<std::int32_t> processingAt;
};

JobAttributes withJob(JobAttributes job, const JobChanges& changes) {
  job.id = changes.id.value_or(job.id);
  job.impressionsCompleted = changes.impressionsCompleted.value_or(job.impressionsCompleted);
  if (changes.name) job.name = changes.name;
  if (changes.processingAt) job.processingAt = changes.processingAt;
  return job;
}

JobAttributes withState(JobAttributes job, std::int32_t state) {
  job.state = state;
  return job;
}

const std::string kFullTray = kTray + "level=100;";
const std::string kToner75 = "class=supplyThatIsConsumed;type=toner;unit=percent;level=75;";

PrinterAttributes device(std::int32_t state, std::vector<std::string> reasons = {},
                         std::string tray = kFullTray, std::string toner = kToner75) {
  return {.state = state, .stateReasons = std::move(reasons), .supplies = {std::move(toner)},
          .inputTrays = {std::move(tray)}};
}

struct QueueCase {
  const char* what;
  PrinterAttributes queue;
  std::vector<JobAttributes> queueJobs;
  DeviceAnswer device;
  PrinterStatus expected;
  /// Other queues' jobs on the same printer, and what was found before.
  DeviceJobMatch match = {};
};

const PrinterStatus kLast = with(waiting(), {.paperAmount = 40, .inkAmount = 30});
const PrinterStatus kFull = with(waiting(), {.paperAmount = 100, .inkAmount = 75});

const QueueCase kQueueCases[] = {
    {"idle: paper and ink from the printer, not the queue",
     {.markerLevels = {40}},
     {},
     {.answering = true, .printer = device(kPrinterIdle)},
     kFull},
    {"printing: pages from the printer's job, the next user from the queue",
     printerIn(kPrinterProcessing),
     {kQueueJob, kQueueNext},
     {.answering = true, .printer = device(kPrinterProcessing), .jobs = {kDeviceJob}},
     with(kFull, {.userName = "kim", .userDone = 1, .userTotal = 3, .printing = 1,
                  .nextName = "lee", .nextPapers = 2})},
    {"a tray emptied while printing",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true,
      .printer = device(kPrinterProcessing, {"media-empty-warning"}, kTray + "level=0;"),
      .jobs = {kDeviceJob}},
     with(kFull, {.paperAmount = 0, .userName = "kim", .userDone = 1, .userTotal = 3,
                  .recharging = 1})},
    {"toner out while printing",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true,
      .printer = device(kPrinterProcessing, {"toner-empty-warning"}, kFullTray,
                        "class=supplyThatIsConsumed;unit=percent;level=0;"),
      .jobs = {kDeviceJob}},
     with(kFull, {.inkAmount = 0, .userName = "kim", .userDone = 1, .userTotal = 3,
                  .recharging = 1})},
    {"a tray empty while idle is reported, not waited for",
     printerIn(kPrinterIdle),
     {},
     {.answering = true,
      .printer = device(kPrinterIdle, {"media-empty-report"}, kTray + "level=0;")},
     with(kFull, {.paperAmount = 0})},
    {"the printer done with the job before CUPS has heard: nobody prints, the next waits",
     printerIn(kPrinterProcessing),
     {kQueueJob, kQueueNext},
     {.answering = true, .printer = device(kPrinterIdle),
      .jobs = {withState(kDeviceJob, kJobCompleted)}},
     with(kFull, {.nextName = "lee", .nextPapers = 2}),
     {.queueJob = 40, .queueJobStartedAt = 1000, .deviceJob = 7}},
    {"a done job of the same name and user never seen printing may be another queue's",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterIdle),
      .jobs = {withState(kDeviceJob, kJobCompleted)}},
     with(kFull, {.userName = "kim", .userDone = 0, .userTotal = 3, .printing = 1})},
    {"an earlier job of the same name and user, done before this one began, is not this one",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterIdle),
      .jobs = {[] {
        JobAttributes old = withState(kDeviceJob, kJobCompleted);
        old.createdAt = 10;
        return old;
      }()}},
     with(kFull, {.userName = "kim", .userDone = 0, .userTotal = 3, .printing = 1})},
    {"a stopped queue is StopPrinter whatever the printer says",
     printerIn(kPrinterStopped, {"paused"}),
     {withState(kQueueJob, kJobPending)},
     {.answering = true, .printer = device(kPrinterIdle, {"media-empty-report"})},
     with(kFull, {.stopPrinter = 1, .stopping = 1, .nextName = "kim", .nextPapers = 3})},
    {"a jammed printer stops the queue's job",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterStopped, {"media-jam-error"}),
      .jobs = {kDeviceJob}},
     with(kFull, {.userName = "kim", .userDone = 1, .userTotal = 3, .stopPrinter = 1,
                  .stopping = 1})},
    {"a printer that does not answer, idle: StopPrinter with the last paper and ink",
     {.markerLevels = {90}},
     {},
     {.answering = false},
     with(kLast, {.stopPrinter = 1, .stopping = 1})},
    {"a printer that does not answer with a job sent: StopPrinter, the job's user shown",
     printerIn(kPrinterProcessing),
     {{.id = 3, .state = kJobProcessing, .user = "erin"}},
     {.answering = false},
     with(kLast, {.userName = "erin", .userTotal = -1, .stopPrinter = 1, .stopping = 1})},
    {"a printer busy with another client's job prints, though the queue has none",
     printerIn(kPrinterIdle),
     {},
     {.answering = true, .printer = device(kPrinterProcessing)},
     with(kFull, {.printing = 1})},
    {"a job the scheduler started again counts its pages anew until the printer has it",
     printerIn(kPrinterProcessing),
     {kQueueJobCounted},
     {.answering = true, .printer = device(kPrinterProcessing),
      .jobs = {withState(kDeviceJobBefore, kJobCanceled)}},
     with(kFull, {.userName = "kim", .userDone = 0, .userTotal = 3, .printing = 1}),
     {.queueJob = 40, .queueJobStartedAt = 990, .deviceJob = 6}},
    {"a printer still stopping the queue's cancelled job prints for no one: it waits",
     printerIn(kPrinterIdle),
     {},
     {.answering = true, .printer = device(kPrinterProcessing), .jobs = {kDeviceJobStopping}},
     kFull},
    {"the queue's job cancelled there before the printer has heard: the printer's job is ours, "
     "and nobody prints",
     printerIn(kPrinterIdle),
     {},
     {.answering = true, .printer = device(kPrinterProcessing), .jobs = {kDeviceJob}},
     kFull,
     {.queueJob = 40, .queueJobStartedAt = 1000, .deviceJob = 7}},
    {"the queue's job cancelled there before its printer's job was found: found now, it is "
     "ours, and nobody prints",
     printerIn(kPrinterIdle),
     {},
     {.answering = true, .printer = device(kPrinterProcessing), .jobs = {kDeviceJob}},
     kFull,
     {.queueJob = 40, .queueJobStartedAt = 1000, .ended = kQueueJob}},
    {"the queue's job cancelled there, the printer's jobs not asked since: the printer at "
     "work is ending it, and nobody prints",
     printerIn(kPrinterIdle),
     {},
     {.answering = true, .printer = device(kPrinterProcessing), .jobsUnasked = true},
     kFull,
     {.queueJob = 40, .queueJobStartedAt = 1000, .ended = kQueueJob}},
    {"a printer stopping one job and printing another client's prints",
     printerIn(kPrinterIdle),
     {},
     {.answering = true, .printer = device(kPrinterProcessing),
      .jobs = {kDeviceJobStopping, withJob(kDeviceJob, {.id = 8, .name = "other"})}},
     with(kFull, {.printing = 1})},
    {"another queue's job of the same name and user, started first, holds the printer's job: "
     "this one shows as the queue's while it waits",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterProcessing), .jobs = {kDeviceJob}},
     with(kFull, {.userName = "kim", .userDone = 0, .userTotal = 3, .printing = 1}),
     {.rivals = {withJob(kQueueJob, {.id = 39})}}},
    {"this queue's job started before the other queue's: the printer's older job is its",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterProcessing),
      .jobs = {withState(withJob(kDeviceJob, {.id = 8, .impressionsCompleted = 0}), kJobPending),
               kDeviceJob}},
     with(kFull, {.userName = "kim", .userDone = 1, .userTotal = 3, .printing = 1}),
     {.rivals = {withJob(kQueueJob, {.id = 41, .processingAt = 1001})}}},
    {"with another queue's rival, a done job of the same name is not this one",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterIdle),
      .jobs = {withState(kDeviceJob, kJobCompleted)}},
     with(kFull, {.userName = "kim", .userDone = 0, .userTotal = 3, .printing = 1}),
     {.rivals = {withJob(kQueueJob, {.id = 41, .processingAt = 1001})}}},
    {"the printer's job found before, now done: the queue's job has ended, rivals or not",
     printerIn(kPrinterProcessing),
     {kQueueJob, kQueueNext},
     {.answering = true, .printer = device(kPrinterIdle),
      .jobs = {withState(kDeviceJob, kJobCompleted)}},
     with(kFull, {.nextName = "lee", .nextPapers = 2}),
     {.rivals = {withJob(kQueueJob, {.id = 41, .processingAt = 1001})}, .queueJob = 40,
      .queueJobStartedAt = 1000, .deviceJob = 7}},
    {"a job the backend sent with Print-Job carries the queue's job id in its name",
     printerIn(kPrinterProcessing),
     {kQueueJob},
     {.answering = true, .printer = device(kPrinterProcessing),
      .jobs = {withJob(kDeviceJob, {.id = 6, .impressionsCompleted = 2, .name = "39 - report"}),
               withJob(kDeviceJob, {.name = "40 - report"})}},
     with(kFull, {.userName = "kim", .userDone = 1, .userTotal = 3, .printing = 1}),
     {.rivals = {withJob(kQueueJob, {.id = 39})}}},
    {"a printer that reports no trays nor supplies leaves the queue's levels",
     {.markerLevels = {40}},
     {},
     {.answering = true, .printer = printerIn(kPrinterIdle)},
     with(waiting(), {.inkAmount = 40})},
};

TEST(FeedStatusTest, AQueueAndThePrinterBehindIt) {
  for (const QueueCase& c : kQueueCases) {
    DeviceJobMatch match = c.match;
    EXPECT_EQ(queueAndDeviceStatus(c.queue, c.queueJobs, c.device, kLast, &match), c.expected)
        << c.what;
  }
}

}  // namespace
