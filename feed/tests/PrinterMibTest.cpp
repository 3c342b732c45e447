// A printer's MIB values as a table: through the queue's record to the paper, ink and state shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeedStatus.h"
#include "PrinterMib.h"
#include "StatusPanel.h"
#include "TestSupport.h"

namespace {

// hrDeviceStatus and hrPrinterStatus values.
constexpr std::int32_t kRunning = 2;
constexpr std::int32_t kDown = 5;
constexpr std::int32_t kIdle = 3;
constexpr std::int32_t kPrinting = 4;
// prtMarkerSuppliesClass and prtMarkerSuppliesType values.
constexpr std::int32_t kConsumed = 3;
constexpr std::int32_t kFilled = 4;
constexpr std::int32_t kToner = 3;
constexpr std::int32_t kWasteToner = 4;
constexpr std::int32_t kOpc = 9;

// hrPrinterDetectedErrorState octets with the named bits set.
const std::string kNoErrors("\x00", 1);
const std::string kLowPaperAndToner("\xa0", 1);
const std::string kNoPaper("\x40", 1);
const std::string kNoToner("\x10", 1);
const std::string kDoorOpen("\x08", 1);
const std::string kJammed("\x04", 1);
const std::string kOffline("\x02", 1);
const std::string kInputTrayEmpty("\x00\x04", 2);

// A printer with two trays of 250 sheets holding 200 and 50, one of unknown and one of "some",
// a toner half full in units of its capacity, a drum at 80 of 100, and a waste tank nearly full.
PrinterMib office(MibPrinter printer = {
                      .deviceStatus = kRunning, .printerStatus = kIdle, .errorState = kNoErrors}) {
  return {
      .trays = {{.maxCapacity = 250, .level = 200},
                {.maxCapacity = 250, .level = 50},
                {.maxCapacity = 250, .level = -2},
                {.maxCapacity = -2, .level = -3}},
      .supplies = {{.supplyClass = kConsumed, .type = kToner, .maxCapacity = 6000, .level = 3000},
                   {.supplyClass = kConsumed, .type = kOpc, .maxCapacity = 100, .level = 80},
                   {.supplyClass = kFilled, .type = kWasteToner, .maxCapacity = 100, .level = 2}},
      .printers = {printer}};
}

PrinterMib withError(const std::string& octets, std::int32_t deviceStatus = kRunning) {
  return office({.deviceStatus = deviceStatus, .printerStatus = kIdle, .errorState = octets});
}

const JobAttributes kQueueJob = {
    .id = 7, .state = kJobProcessing, .user = "kim", .impressions = 3, .impressionsCompleted = 1};

struct MibCase {
  const char* what;
  PrinterMib mib;
  bool answering;
  std::vector<JobAttributes> queueJobs;
  std::int32_t paper, ink;
  PrinterState shown;
};

std::vector<MibCase> mibCases() {
  PrinterMib noLevels = office();
  for (MibTray& tray : noLevels.trays) tray.level.reset();
  noLevels.supplies[0].level.reset();
  PrinterMib zeroCapacity = office();
  zeroCapacity.supplies[0].maxCapacity = 0;
  zeroCapacity.supplies[1].maxCapacity = -2;
  PrinterMib negativeLevel = office();
  negativeLevel.supplies[0].level = -3;
  negativeLevel.supplies[1].level = -1;
  PrinterMib overfull = office();
  overfull.supplies = {
      {.supplyClass = kConsumed, .type = kToner, .maxCapacity = 500, .level = 900}};
  PrinterMib wasteAsConsumed = office();
  wasteAsConsumed.supplies = {
      {.supplyClass = kConsumed, .type = kWasteToner, .maxCapacity = 100, .level = 3},
      {.supplyClass = kConsumed, .type = kToner, .maxCapacity = 100, .level = 40}};
  PrinterMib noClass = office();
  noClass.supplies = {{.type = kToner, .maxCapacity = 100, .level = 5}};
  PrinterMib hundredsOfTrays = office();
  hundredsOfTrays.trays.assign(300, {.maxCapacity = 500, .level = 10});
  PrinterMib noPrinterRow = office();
  noPrinterRow.printers.clear();
  return {
      {"idle: sheets of the trays that count them, the lowest consumed supply, waste left out",
       office(),
       true,
       {},
       250,
       50,
       PrinterState::Waiting},
      {"paper and toner running low are no state",
       withError(kLowPaperAndToner),
       true,
       {},
       250,
       50,
       PrinterState::Waiting},
      {"noPaper", withError(kNoPaper), true, {}, 250, 50, PrinterState::Recharging},
      {"inputTrayEmpty, in the second octet",
       withError(kInputTrayEmpty),
       true,
       {},
       250,
       50,
       PrinterState::Recharging},
      {"noToner", withError(kNoToner), true, {}, 250, 50, PrinterState::Recharging},
      {"doorOpen", withError(kDoorOpen), true, {}, 250, 50, PrinterState::StopPrinter},
      {"jammed", withError(kJammed), true, {}, 250, 50, PrinterState::StopPrinter},
      {"offline", withError(kOffline), true, {}, 250, 50, PrinterState::StopPrinter},
      {"hrDeviceStatus down with no error bit",
       withError(kNoErrors, kDown),
       true,
       {},
       250,
       50,
       PrinterState::StopPrinter},
      {"down for want of paper waits for paper",
       withError(kNoPaper, kDown),
       true,
       {},
       250,
       50,
       PrinterState::Recharging},
      {"the queue's job printing",
       office({.deviceStatus = kRunning, .printerStatus = kPrinting}),
       true,
       {kQueueJob},
       250,
       50,
       PrinterState::Printing},
      {"the printer busy with a job of another client",
       office({.deviceStatus = kRunning, .printerStatus = kPrinting}),
       true,
       {},
       250,
       50,
       PrinterState::Printing},
      {"a jam under the queue's job",
       withError(kJammed),
       true,
       {kQueueJob},
       250,
       50,
       PrinterState::StopPrinter},
      {"an error state of no octets is unknown",
       withError(""),
       true,
       {},
       250,
       50,
       PrinterState::Waiting},
      {"an error state of five octets is unknown",
       withError(std::string(5, '\xff')),
       true,
       {},
       250,
       50,
       PrinterState::Waiting},
      {"values of another type are unknown", noLevels, true, {}, -1, 80, PrinterState::Waiting},
      {"a capacity of 0 or less is unknown",
       zeroCapacity,
       true,
       {},
       250,
       -1,
       PrinterState::Waiting},
      {"a negative level is unknown", negativeLevel, true, {}, 250, -1, PrinterState::Waiting},
      {"a level past its capacity is full", overfull, true, {}, 250, 100, PrinterState::Waiting},
      {"a waste receptacle said to be consumed is still left out",
       wasteAsConsumed,
       true,
       {},
       250,
       40,
       PrinterState::Waiting},
      {"a supply of no class is not counted", noClass, true, {}, 250, -1, PrinterState::Waiting},
      {"hundreds of trays are not believed",
       hundredsOfTrays,
       true,
       {},
       -1,
       50,
       PrinterState::Waiting},
      {"a host with no printer row: levels only",
       noPrinterRow,
       true,
       {},
       250,
       50,
       PrinterState::Waiting},
      {"not answering: StopPrinter with the last paper and ink",
       withError(kNoPaper),
       false,
       {},
       40,
       30,
       PrinterState::StopPrinter},
  };
}

TEST(PrinterMibTest, ThePanelOfAQueueOnAnSnmpPrinter) {
  const PrinterStatus last = with({}, {.paperAmount = 40, .inkAmount = 30});
  for (const MibCase& c : mibCases()) {
    DeviceAnswer device{.answering = c.answering, .printer = printerAttributes(c.mib)};
    PrinterStatus status = queueAndDeviceStatus({}, c.queueJobs, device, last);
    EXPECT_EQ(status.paperAmount, c.paper) << c.what;
    EXPECT_EQ(status.inkAmount, c.ink) << c.what;
    EXPECT_EQ(selectPrinterState(status), c.shown) << c.what;
    if (!c.queueJobs.empty()) {
      EXPECT_STREQ(status.userName, "kim") << c.what;
      EXPECT_EQ(status.userDone, 1) << c.what;
      EXPECT_EQ(status.userTotal, 3) << c.what;
    }
  }
}

}  // namespace
