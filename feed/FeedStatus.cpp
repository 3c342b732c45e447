// The feed's core: a printer's IPP attributes and its jobs in, the status file's record out.
#include "FeedStatus.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "DeviceJob.h"
#include "PanelName.h"

namespace {

// IPP's marker and supply levels below zero: -1 unavailable, -2 unknown, -3 "some left".
constexpr std::int64_t kUnknownLevel = -1;
constexpr std::int64_t kPercent = 100;
constexpr char kNoName[] = "-";
// A name that the printer left out or sent empty: the file has no empty value.
constexpr char kUnknownName[] = "?";

// Printer-state-reasons that mean the printer waits for someone to refill paper, ink or toner.
constexpr std::string_view kRefillReasons[] = {"media-empty", "media-needed", "marker-supply-empty",
                                               "toner-empty"};
// Printer-state-reasons that stop the printer until someone sees to it.
constexpr std::string_view kStopReasons[] = {"media-jam",
                                             "door-open",
                                             "cover-open",
                                             "interlock-open",
                                             "input-tray-missing",
                                             "output-tray-missing",
                                             "output-area-full",
                                             "marker-supply-missing",
                                             "marker-waste-full",
                                             "offline",
                                             "shutdown"};
// The highest marker-levels value IPP allows; anything above is not a level.
constexpr std::int64_t kHighestMarkerLevel = 100;
constexpr std::string_view kSeverities[] = {"-error", "-warning"};
constexpr std::string_view kErrorSeverity = "-error";
constexpr std::string_view kReportSeverity = "-report";

std::int32_t clampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A reason without its severity; a report is news, not a condition the printer is in.
std::optional<std::string_view> condition(std::string_view reason) {
  if (endsWith(reason, kReportSeverity)) return std::nullopt;
  for (std::string_view severity : kSeverities) {
    if (endsWith(reason, severity)) return reason.substr(0, reason.size() - severity.size());
  }
  return reason;
}

bool hasCondition(const PrinterAttributes& printer, std::string_view wanted) {
  return std::any_of(printer.stateReasons.begin(), printer.stateReasons.end(),
                     [&](const std::string& reason) { return condition(reason) == wanted; });
}

// A stop reason is an error when bare or marked so; a warning still prints.
bool isStoppedBy(const PrinterAttributes& printer) {
  return std::any_of(printer.stateReasons.begin(), printer.stateReasons.end(),
                     [](std::string_view reason) {
                       if (endsWith(reason, kErrorSeverity)) {
                         reason.remove_suffix(kErrorSeverity.size());
                       }
                       return std::find(std::begin(kStopReasons), std::end(kStopReasons), reason) !=
                              std::end(kStopReasons);
                     });
}

bool waitsForRefill(const PrinterAttributes& printer) {
  return std::any_of(std::begin(kRefillReasons), std::end(kRefillReasons),
                     [&](std::string_view reason) { return hasCondition(printer, reason); });
}

// One key of a PWG "key=value;key=value;" string, such as printer-supply and printer-input-tray.
std::optional<std::string_view> keyValue(std::string_view entries, std::string_view key) {
  while (!entries.empty()) {
    std::size_t end = entries.find(';');
    std::string_view entry = entries.substr(0, end);
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key &&
        entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// An integer key, or nothing when it is missing or not all digits.
std::optional<std::int64_t> integerValue(std::string_view entries, std::string_view key) {
  std::optional<std::string_view> text = keyValue(entries, key);
  if (!text || text->empty()) return std::nullopt;
  std::string digits(*text);
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(digits.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  // An overflow saturates, which clamping keeps at the edge.
  return value;
}

// Sheets in the trays that know theirs, a class's over its printers; -1 when none does.
std::int32_t paperAmount(const PrinterAttributes& printer) {
  std::int64_t sheets = 0;
  bool known = false;
  auto count = [&](const PrinterAttributes& one) {
    for (const std::string& tray : one.inputTrays) {
      std::optional<std::int64_t> level = integerValue(tray, "level");
      if (level && *level >= 0) {
        sheets += std::min<std::int64_t>(*level, std::numeric_limits<std::int32_t>::max());
        known = true;
      }
    }
  };
  count(printer);
  for (const PrinterAttributes& member : printer.members) count(member);
  return known ? clampToInt32(sheets) : clampToInt32(kUnknownLevel);
}

// The supply that runs out first, in percent, a class's over its printers; waste receptacles
// fill up rather than run out.
std::int32_t inkAmount(const PrinterAttributes& printer) {
  std::optional<std::int64_t> lowest;
  auto consider = [&](std::int64_t percent) {
    if (percent >= 0) lowest = std::min(lowest.value_or(percent), percent);
  };
  auto look = [&](const PrinterAttributes& one) {
    for (std::size_t i = 0; i < one.markerLevels.size(); ++i) {
      bool waste = i < one.markerTypes.size() && one.markerTypes[i].rfind("waste", 0) == 0;
      std::int64_t level = one.markerLevels[i];
      if (!waste && level <= kHighestMarkerLevel) consider(level);
    }
    for (const std::string& supply : one.supplies) {
      if (keyValue(supply, "class") != "supplyThatIsConsumed") continue;
      std::optional<std::int64_t> level = integerValue(supply, "level");
      std::optional<std::int64_t> capacity = integerValue(supply, "maxcapacity");
      if (!level || *level < 0) continue;
      if (keyValue(supply, "unit") == "percent") {
        if (*level <= kPercent) consider(*level);
      } else if (capacity && *capacity > 0) {
        consider(std::min(*level, *capacity) * kPercent / *capacity);
      }
    }
  };
  look(printer);
  for (const PrinterAttributes& member : printer.members) look(member);
  return clampToInt32(lowest.value_or(kUnknownLevel));
}

void setJob(char (&name)[kNameMax + 1], const JobAttributes& job) {
  setPanelName(name, job.user && !job.user->empty() ? std::string_view(*job.user)
                                                    : std::string_view(kUnknownName));
}

void setNoName(char (&name)[kNameMax + 1]) { setPanelName(name, kNoName); }

bool isCurrent(const JobAttributes& job) {
  return job.state == kJobProcessing || job.state == kJobProcessingStopped;
}

// Whether all that a printer is at work on are jobs that are ending: those it is stopping,
// after a cancel or an abort, and the queue's own last job, ours, which the queue is done with
// (cancelled there, before the printer has heard).
bool onlyEnding(const std::vector<JobAttributes>& jobs, std::int32_t queuesLast) {
  bool any = false;
  for (const JobAttributes& job : jobs) {
    if (!isCurrent(job)) continue;
    if (!job.stopping && (queuesLast == 0 || job.id != queuesLast)) return false;
    any = true;
  }
  return any;
}

// The panel's state follows from the flags: Recharging wins, then a stopped printer, then one
// finishing its job before it stops, then printing; all clear is Waiting.
void setFlags(PrinterStatus& status, const PrinterAttributes& shown, bool hasJob) {
  if (waitsForRefill(shown)) {
    status.recharging = 1;
  } else if (shown.state == kPrinterStopped || hasCondition(shown, "paused") ||
             isStoppedBy(shown)) {
    status.stopping = 1;
    status.stopPrinter = 1;
  } else if (hasCondition(shown, "moving-to-paused")) {
    status.stopping = 1;
  } else if (shown.state == kPrinterProcessing || hasJob) {
    status.printing = 1;
  }
}

}  // namespace

bool hasCurrentJob(const std::vector<JobAttributes>& jobs) { return currentJob(jobs) != nullptr; }

const JobAttributes* currentJob(const std::vector<JobAttributes>& jobs) {
  auto current = std::find_if(jobs.begin(), jobs.end(), isCurrent);
  return current != jobs.end() ? &*current : nullptr;
}

PrinterStatus feedStatus(const PrinterAttributes& printer, const std::vector<JobAttributes>& jobs) {
  PrinterStatus status;
  status.paperAmount = paperAmount(printer);
  status.inkAmount = inkAmount(printer);

  auto current = std::find_if(jobs.begin(), jobs.end(), isCurrent);
  if (current != jobs.end()) {
    setJob(status.userName, *current);
    status.userDone = current->impressionsCompleted;
    status.userTotal = current->impressions.value_or(kUnknownLevel);
  } else {
    setNoName(status.userName);
  }

  // The printer takes the highest priority first, and the oldest job of a priority.
  const JobAttributes* next = nullptr;
  for (const JobAttributes& job : jobs) {
    if (job.state != kJobPending) continue;
    if (next == nullptr || job.priority > next->priority ||
        (job.priority == next->priority && job.id < next->id)) {
      next = &job;
    }
  }
  if (next != nullptr) {
    setJob(status.nextName, *next);
    status.nextPapers = next->impressions.value_or(kUnknownLevel);
  } else {
    setNoName(status.nextName);
  }

  // A class's printer that holds the class's job shows what stops it, as that printer itself
  // would; the others wait for jobs of their own and are not the class's state.
  PrinterAttributes shown;
  shown.state = printer.state;
  shown.stateReasons = printer.stateReasons;
  if (current != jobs.end()) {
    for (const PrinterAttributes& member : printer.members) {
      if (member.state != kPrinterProcessing) continue;
      shown.stateReasons.insert(shown.stateReasons.end(), member.stateReasons.begin(),
                                member.stateReasons.end());
    }
  }

  setFlags(status, shown, current != jobs.end());
  return status;
}

PrinterStatus faultStatus(const PrinterStatus& last) {
  PrinterStatus status;
  status.paperAmount = last.paperAmount;
  status.inkAmount = last.inkAmount;
  setNoName(status.userName);
  setNoName(status.nextName);
  status.stopping = 1;
  status.stopPrinter = 1;
  return status;
}

PrinterStatus queueAndDeviceStatus(const PrinterAttributes& queue,
                                   const std::vector<JobAttributes>& queueJobs,
                                   const DeviceAnswer& device, const PrinterStatus& last,
                                   DeviceJobMatch* match) {
  DeviceJobMatch none;
  if (match == nullptr) match = &none;
  std::vector<JobAttributes> jobs = queueJobs;
  auto current = std::find_if(jobs.begin(), jobs.end(), isCurrent);
  const JobAttributes* deviceJob = nullptr;
  // The scheduler is done with the queue's job (cancelled there, say) before the printer's was
  // found, or before the printer's jobs were asked again: the printer still at work is ending
  // it, and prints for no one.
  bool endingUnseen = false;
  if (device.answering && current == jobs.end() && match->ended) {
    if (device.jobsUnasked) {
      endingUnseen = device.printer.state == kPrinterProcessing;
    } else if (match->deviceJob == 0) {
      const JobAttributes* ending = deviceJobOf(*match->ended, device.jobs, *match);
      match->deviceJob = ending != nullptr ? ending->id : 0;
    }
    if (device.printer.state != kPrinterProcessing) match->ended.reset();
  }
  if (device.answering && current != jobs.end()) {
    match->ended = *current;
    deviceJob = deviceJobOf(*current, device.jobs, *match);
    match->deviceJob = deviceJob != nullptr ? deviceJob->id : 0;
    // The printer is done with it while CUPS has yet to hear: the queue's job has ended.
    if (deviceJob != nullptr && jobIsDone(*deviceJob)) {
      jobs.erase(current);
      current = jobs.end();
      deviceJob = nullptr;
    }
  }

  // The users and pages from the queue's jobs, then the printer's where it knows them.
  PrinterStatus status = feedStatus({}, jobs);
  PrinterStatus fromQueue = feedStatus(queue, queueJobs);
  if (device.answering) {
    std::int32_t paper = paperAmount(device.printer);
    std::int32_t ink = inkAmount(device.printer);
    status.paperAmount = paper != kUnknownLevel ? paper : fromQueue.paperAmount;
    status.inkAmount = ink != kUnknownLevel ? ink : fromQueue.inkAmount;
  } else {
    status.paperAmount = last.paperAmount;
    status.inkAmount = last.inkAmount;
  }
  if (deviceJob != nullptr) {
    status.userDone = deviceJob->impressionsCompleted;
    // A printer that has not yet counted the job's pages says 0.
    if (deviceJob->impressions.value_or(0) > 0) status.userTotal = *deviceJob->impressions;
  } else if (current != jobs.end() && match->restarted) {
    // The scheduler's count is still the try before's until the printer has this try's job.
    status.userDone = 0;
  }

  status.printing = status.recharging = status.stopping = status.stopPrinter = 0;
  bool queueStopped = queue.state == kPrinterStopped || hasCondition(queue, "paused");
  if (queueStopped || !device.answering) {
    status.stopping = 1;
    status.stopPrinter = 1;
  } else {
    PrinterAttributes shown;
    shown.state = device.printer.state;
    shown.stateReasons = device.printer.stateReasons;
    // A printer still stopping a job that was cancelled prints for no one: it waits, as it
    // will once the job has stopped. One busy with another client's job prints.
    if (current == jobs.end() && (endingUnseen || onlyEnding(device.jobs, match->deviceJob))) {
      shown.state = kPrinterIdle;
    }
    setFlags(status, shown, current != jobs.end());
  }
  return status;
}
