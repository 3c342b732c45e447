// The reading of IPP answers: each value only with its type, printers and jobs into the feed's records.
#include "IppReading.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// IPP's ranges (RFC 8011) for the enums and counts the feed reads.
constexpr int kLowestPrinterState = 3;
constexpr int kHighestPrinterState = 5;
constexpr int kLowestJobState = 3;
constexpr int kHighestJobState = 9;
constexpr int kLowestPriority = 1;
constexpr int kHighestPriority = 100;

}  // namespace

// The count is checked because ippGetInteger gives 0 past the end, which a caller could not tell
// from a real 0. An empty result therefore covers a wrong type and a missing value alike.
std::optional<int> integerOf(ipp_attribute_t* attribute, int index) {
  ipp_tag_t tag = ippGetValueTag(attribute);
  if ((tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) || index >= ippGetCount(attribute)) {
    return std::nullopt;
  }
  return ippGetInteger(attribute, index);
}

namespace {

// Both ends are allowed, and an empty value stays empty, so one value_or at the caller handles a
// wrong type and a number out of range: a printer-state of 7 is above 5, becomes empty here and is
// then read as kPrinterIdle.
std::optional<int> inRange(std::optional<int> value, int lowest, int highest) {
  if (value && (*value < lowest || *value > highest)) return std::nullopt;
  return value;
}

bool isNameOrText(ipp_tag_t tag) {
  return tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG || tag == IPP_TAG_TEXT ||
         tag == IPP_TAG_TEXTLANG;
}

}  // namespace

std::vector<std::string> stringsOf(ipp_attribute_t* attribute, ipp_tag_t type) {
  std::vector<std::string> values;
  // The tag belongs to the whole attribute, so a mismatch gives an empty list, never a partial
  // one.
  if (ippGetValueTag(attribute) != type) return values;
  for (int i = 0; i < ippGetCount(attribute); ++i) {
    // Octet strings are taken by their length, since they may hold zero bytes and need not end in
    // one.
    if (type == IPP_TAG_STRING) {
      int length = 0;
      const void* bytes = ippGetOctetString(attribute, i, &length);
      values.emplace_back(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    } else if (const char* text = ippGetString(attribute, i, nullptr)) {
      values.emplace_back(text);
    }
  }
  return values;
}

namespace {

// Levels as integers, each -1 when the value has another type.
std::vector<std::int32_t> levelsOf(ipp_attribute_t* attribute) {
  std::vector<std::int32_t> levels;
  // No value is dropped, so each level keeps its position: three values of a text type give -1,
  // -1, -1.
  for (int i = 0; i < ippGetCount(attribute); ++i) levels.push_back(integerOf(attribute, i).value_or(-1));
  return levels;
}

bool named(ipp_attribute_t* attribute, const char* name) {
  // Separators between groups have no name, and strcmp must not be given null.
  const char* own = ippGetName(attribute);
  return own != nullptr && std::strcmp(own, name) == 0;
}

}  // namespace

void readPrinter(ipp_t* response, PrinterAttributes& printer, bool& isClass,
                 std::vector<std::string>& members) {
  // Everything is cleared first, so an attribute the answer lacks keeps its default and nothing of
  // an earlier answer remains.
  printer = {};
  isClass = false;
  members.clear();
  // The walk uses the response's own cursor, so a call in the loop that moves it, such as
  // ippFindAttribute, would make the walk skip or repeat attributes.
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    if (named(a, "printer-state")) {
      printer.state = inRange(integerOf(a), kLowestPrinterState, kHighestPrinterState)
                          .value_or(kPrinterIdle);
    }
    if (named(a, "printer-state-reasons")) printer.stateReasons = stringsOf(a, IPP_TAG_KEYWORD);
    if (named(a, "marker-levels")) printer.markerLevels = levelsOf(a);
    if (named(a, "marker-types")) printer.markerTypes = stringsOf(a, IPP_TAG_KEYWORD);
    if (named(a, "printer-supply")) printer.supplies = stringsOf(a, IPP_TAG_STRING);
    if (named(a, "printer-input-tray")) printer.inputTrays = stringsOf(a, IPP_TAG_STRING);
    // printer-type is a set of bits, of which only the class bit counts here; a value that is no
    // integer reads as 0, so not a class.
    if (named(a, "printer-type")) isClass = (integerOf(a).value_or(0) & CUPS_PRINTER_CLASS) != 0;
    if (named(a, "member-names")) members = printer.memberNames = stringsOf(a, IPP_TAG_NAME);
    if (named(a, "printer-name")) {
      std::vector<std::string> name = stringsOf(a, IPP_TAG_NAME);
      printer.name = name.empty() ? std::string() : name.front();
    }
    if (named(a, "device-uri")) {
      std::vector<std::string> uri = stringsOf(a, IPP_TAG_URI);
      printer.deviceUri = uri.empty() ? std::string() : uri.front();
    }
  }
}

// Each job's attributes run up to the separator before the next.
void readJobs(ipp_t* response, std::vector<JobAttributes>& jobs) {
  bool inJob = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    // A separator has no name and ends the current job: job-id 7, job-state 5, separator, job-id 8
    // gives two records.
    if (ippGetGroupTag(a) != IPP_TAG_JOB || ippGetName(a) == nullptr) {
      inJob = false;
      continue;
    }
    // A record is added only at a job's first named attribute, so separators in a row make no
    // empty jobs.
    if (!inJob) jobs.emplace_back();
    inJob = true;
    JobAttributes& job = jobs.back();
    if (named(a, "job-id")) job.id = integerOf(a).value_or(0);
    if (named(a, "job-state")) {
      // 0 lies outside 3 to 9, so an unreadable state cannot pass for a real one.
      job.state = inRange(integerOf(a), kLowestJobState, kHighestJobState).value_or(0);
    }
    if (named(a, "job-state-reasons")) {
      std::vector<std::string> reasons = stringsOf(a, IPP_TAG_KEYWORD);
      job.stopping = std::find(reasons.begin(), reasons.end(), "processing-to-stop-point") !=
                     reasons.end();
    }
    if (named(a, "job-priority")) {
      job.priority =
          inRange(integerOf(a), kLowestPriority, kHighestPriority).value_or(kDefaultJobPriority);
    }
    if (named(a, "job-impressions")) {
      // Only negative counts are refused; the total then stays empty, while the completed count
      // below falls back to 0.
      job.impressions = inRange(integerOf(a), 0, std::numeric_limits<int>::max());
    }
    if (named(a, "job-impressions-completed")) {
      job.impressionsCompleted =
          inRange(integerOf(a), 0, std::numeric_limits<int>::max()).value_or(0);
    }
    if (named(a, "job-name")) {
      std::vector<std::string> name = stringsOf(a, IPP_TAG_NAME);
      // stringsOf matches one type exactly, so a name sent with its language needs a second try.
      if (name.empty()) name = stringsOf(a, IPP_TAG_NAMELANG);
      job.name = name.empty() ? std::nullopt : std::optional<std::string>(name.front());
    }
    if (named(a, "time-at-creation")) job.createdAt = integerOf(a);
    // An answer of no-value, as for a job not yet started, leaves this empty instead of 0.
    if (named(a, "time-at-processing")) job.processingAt = integerOf(a);
    if (named(a, "job-printer-up-time")) job.upTime = integerOf(a);
    if (named(a, "job-printer-uri")) {
      std::vector<std::string> uri = stringsOf(a, IPP_TAG_URI);
      job.printerUri = uri.empty() ? std::string() : uri.front();
    }
    if (named(a, "job-originating-user-name")) {
      // The type is checked first because ippGetString also returns keywords and URIs.
      if (isNameOrText(ippGetValueTag(a)) && ippGetString(a, 0, nullptr) != nullptr) {
        job.user = ippGetString(a, 0, nullptr);
      } else {
        job.user.reset();
      }
    }
  }
}

bool answerFailed(ipp_t* response) {
  // IPP numbers its successes lowest, so an answer that succeeded with some attributes ignored is
  // not a failure.
  return response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE;
}

std::string statusMessage(ipp_t* response) {
  ipp_attribute_t* message = ippFindAttribute(response, "status-message", IPP_TAG_TEXT);
  return message ? ippGetString(message, 0, nullptr) : ippErrorString(ippGetStatusCode(response));
}


std::string firstString(ipp_t* answer, const char* name) {
  // IPP_TAG_ZERO matches whatever type the attribute has; for one that holds no string,
  // ippGetString gives null and the result is empty.
  ipp_attribute_t* found = ippFindAttribute(answer, name, IPP_TAG_ZERO);
  const char* value = found != nullptr ? ippGetString(found, 0, nullptr) : nullptr;
  return value != nullptr ? value : "";
}
