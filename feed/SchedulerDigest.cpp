// What a scheduler says of all its queues at once, looked at each interval to name the queues that changed.
#include "SchedulerDigest.h"

#include <iterator>
#include <utility>

#include "IppReading.h"
#include "PrinterSubscription.h"

namespace {

constexpr const char* kQueueAttributes[] = {"printer-name", "printer-state",
                                            "printer-state-change-time", "printer-state-reasons",
                                            "marker-change-time"};
constexpr const char* kJobAttributes[] = {"job-id", "job-state", "job-printer-uri",
                                          "job-impressions-completed", "job-priority"};

// Each group of the answer, its attributes in words, to the function with the group's text
// and its attributes by name.
template <typename Each>
void forEachGroup(ipp_t* answer, ipp_tag_t group, Each each) {
  std::map<std::string, std::string> values;
  std::string text;
  for (ipp_attribute_t* a = ippFirstAttribute(answer);; a = ippNextAttribute(answer)) {
    const char* name = a != nullptr ? ippGetName(a) : nullptr;
    if (name == nullptr) {
      if (!values.empty()) each(values, text);
      values.clear();
      text.clear();
      if (a == nullptr) break;
      continue;
    }
    if (ippGetGroupTag(a) != group) continue;
    char value[1024];
    ippAttributeString(a, value, sizeof value);
    values[name] = value;
    text += std::string(name) + "=" + value + ";";
  }
}

}  // namespace

SchedulerDigest::Look SchedulerDigest::look(PrinterExchange& exchange,
                                            std::set<std::string>& named, bool& unnamed,
                                            std::string& error) {
  IppMessage request = newRequest(IPP_OP_CUPS_GET_PRINTERS, schedulerUri());
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kQueueAttributes)), nullptr, kQueueAttributes);
  IppMessage queues = exchange.exchange(std::move(request), error);
  if (!queues) return Look::kNoAnswer;
  request = newRequest(IPP_OP_GET_JOBS, schedulerUri());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
               "not-completed");
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
  IppMessage jobs = exchange.exchange(std::move(request), error);
  if (!jobs) return Look::kNoAnswer;
  // A scheduler that has no queue or no job says so with a status of its own.
  auto failed = [](ipp_t* answer) {
    return answerFailed(answer) && ippGetStatusCode(answer) != IPP_STATUS_ERROR_NOT_FOUND;
  };
  if (failed(queues.get()) || failed(jobs.get())) {
    error = statusMessage(failed(queues.get()) ? queues.get() : jobs.get());
    return Look::kRefused;
  }
  std::map<std::string, std::string> now;
  forEachGroup(queues.get(), IPP_TAG_PRINTER,
               [&](std::map<std::string, std::string>& values, const std::string& text) {
                 now[printerKey(values["printer-name"])] += text;
               });
  // A job is its queue's, by the last part of its printer's URI.
  forEachGroup(jobs.get(), IPP_TAG_JOB,
               [&](std::map<std::string, std::string>& values, const std::string& text) {
                 const std::string& uri = values["job-printer-uri"];
                 now[printerKey(uri.substr(uri.rfind('/') + 1))] += "|" + text;
               });
  for (const auto& [key, text] : now) {
    auto before = seen_.find(key);
    if (before == seen_.end() || before->second != text) named.insert(key);
  }
  for (const auto& [key, text] : seen_) {
    if (now.count(key) == 0) named.insert(key);
  }
  unnamed = unnamed || !looked_;
  looked_ = true;
  seen_ = std::move(now);
  return Look::kDone;
}
