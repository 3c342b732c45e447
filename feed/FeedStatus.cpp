// The feed's core: a printer's IPP attributes and its jobs in, the status file's record out.
#include "FeedStatus.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// IPP's marker and supply levels below zero: -1 unavailable, -2 unknown, -3 "some left".
constexpr std::int64_t kUnknownLevel = -1;
constexpr std::int64_t kPercent = 100;
constexpr char kNoName[] = "-";
// A name that the printer left out or sent empty: the file has no empty value.
constexpr char kUnknownName[] = "?";
constexpr char kUnconvertible = '?';
constexpr char kBlank = '_';

// Printer-state-reasons that mean the printer waits for someone to refill paper, ink or toner.
constexpr std::string_view kRefillReasons[] = {"media-empty", "media-needed", "marker-supply-empty",
                                               "toner-empty"};
constexpr std::string_view kSeverities[] = {"-error", "-warning"};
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

// Sheets in the trays that know theirs; -1 when none does.
std::int32_t paperAmount(const PrinterAttributes& printer) {
  std::int64_t sheets = 0;
  bool known = false;
  for (const std::string& tray : printer.inputTrays) {
    std::optional<std::int64_t> level = integerValue(tray, "level");
    if (level && *level >= 0) {
      sheets += std::min<std::int64_t>(*level, std::numeric_limits<std::int32_t>::max());
      known = true;
    }
  }
  return known ? clampToInt32(sheets) : clampToInt32(kUnknownLevel);
}

// The supply that runs out first, in percent; waste receptacles fill up rather than run out.
std::int32_t inkAmount(const PrinterAttributes& printer) {
  std::optional<std::int64_t> lowest;
  auto consider = [&](std::int64_t percent) {
    if (percent >= 0) lowest = std::min(lowest.value_or(percent), percent);
  };
  for (std::size_t i = 0; i < printer.markerLevels.size(); ++i) {
    bool waste = i < printer.markerTypes.size() && printer.markerTypes[i].rfind("waste", 0) == 0;
    if (!waste) consider(printer.markerLevels[i]);
  }
  for (const std::string& supply : printer.supplies) {
    if (keyValue(supply, "class") != "supplyThatIsConsumed") continue;
    std::optional<std::int64_t> level = integerValue(supply, "level");
    std::optional<std::int64_t> capacity = integerValue(supply, "maxcapacity");
    if (!level || *level < 0) continue;
    if (keyValue(supply, "unit") == "percent") {
      consider(*level);
    } else if (capacity && *capacity > 0) {
      consider(std::min(*level, *capacity) * kPercent / *capacity);
    }
  }
  return clampToInt32(lowest.value_or(kUnknownLevel));
}

void setJob(char (&name)[kNameMax + 1], const JobAttributes& job) {
  setPanelName(name, job.user && !job.user->empty() ? std::string_view(*job.user)
                                                    : std::string_view(kUnknownName));
}

void setNoName(char (&name)[kNameMax + 1]) { setPanelName(name, kNoName); }

// The length of the UTF-8 character that starts with this byte and the bits it carries, or 0
// for a byte that cannot start one.
int sequenceLength(unsigned char lead, char32_t& bits) {
  if (lead < 0x80) return bits = lead, 1;
  if (lead >= 0xC2 && lead <= 0xDF) return bits = lead & 0x1F, 2;
  if (lead >= 0xE0 && lead <= 0xEF) return bits = lead & 0x0F, 3;
  if (lead >= 0xF0 && lead <= 0xF4) return bits = lead & 0x07, 4;
  return 0;
}

// The next character of text, or nothing for a malformed sequence; width is what it spans,
// one byte for a malformed one.
std::optional<char32_t> nextCharacter(std::string_view text, std::size_t& width) {
  char32_t bits = 0;
  int length = sequenceLength(static_cast<unsigned char>(text[0]), bits);
  width = 1;
  if (length == 0 || text.size() < static_cast<std::size_t>(length)) return std::nullopt;
  for (int i = 1; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    bits = bits << 6 | (byte & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (bits < kShortest[length] || bits > 0x10FFFF || (bits >= 0xD800 && bits <= 0xDFFF)) {
    return std::nullopt;
  }
  width = static_cast<std::size_t>(length);
  return bits;
}

// Unicode's White_Space characters and the C0 and C1 controls.
bool isBlankOrControl(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character in code page 949, or nothing when it has no form there.
std::optional<std::string> toCp949(std::string_view utf8) {
  // One converter for the whole run; reset before each character so no state carries over.
  static iconv_t converter = iconv_open("CP949", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char in[4];
  char out[8];
  utf8.copy(in, sizeof in);
  char* inPos = in;
  char* outPos = out;
  std::size_t inLeft = utf8.size();
  std::size_t outLeft = sizeof out;
  if (iconv(converter, &inPos, &inLeft, &outPos, &outLeft) == static_cast<std::size_t>(-1) ||
      inLeft != 0) {
    return std::nullopt;
  }
  return std::string(out, static_cast<std::size_t>(outPos - out));
}

}  // namespace

void setPanelName(char (&field)[kNameMax + 1], std::string_view utf8) {
  std::string name;
  for (std::size_t width = 0; !utf8.empty(); utf8.remove_prefix(width)) {
    std::optional<char32_t> c = nextCharacter(utf8, width);
    std::optional<std::string> converted;
    if (c && isBlankOrControl(*c)) {
      converted = std::string(1, kBlank);
    } else if (c) {
      converted = toCp949(utf8.substr(0, width));
    }
    std::string piece = converted.value_or(std::string(1, kUnconvertible));
    if (name.size() + piece.size() > kNameMax) break;
    name += piece;
  }
  std::memset(field, 0, sizeof field);
  name.copy(field, kNameMax);
}

PrinterStatus feedStatus(const PrinterAttributes& printer, const std::vector<JobAttributes>& jobs) {
  PrinterStatus status;
  status.paperAmount = paperAmount(printer);
  status.inkAmount = inkAmount(printer);

  auto current = std::find_if(jobs.begin(), jobs.end(), [](const JobAttributes& job) {
    return job.state == kJobProcessing || job.state == kJobProcessingStopped;
  });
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

  // The panel's state follows from the flags: Recharging wins, then a stopped printer, then one
  // finishing its job before it stops, then printing; all clear is Waiting.
  if (waitsForRefill(printer)) {
    status.recharging = 1;
  } else if (printer.state == kPrinterStopped || hasCondition(printer, "paused")) {
    status.stopping = 1;
    status.stopPrinter = 1;
  } else if (hasCondition(printer, "moving-to-paused")) {
    status.stopping = 1;
  } else if (printer.state == kPrinterProcessing || current != jobs.end()) {
    status.printing = 1;
  }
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
