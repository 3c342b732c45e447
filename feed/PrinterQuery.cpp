// The feed's questions to a printer or a queue: its attributes, its jobs and its rivals' jobs.
#include "PrinterQuery.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "IppReading.h"
#include "MonotonicClock.h"

namespace {

// More printers than any class has; a scheduler that names more is not asked about the rest.
constexpr std::size_t kMembersMax = 32;

constexpr const char* kPrinterAttributes[] = {
    "printer-state",  "printer-state-reasons", "marker-levels", "marker-types",
    "printer-supply", "printer-input-tray",    "printer-type",  "member-names",
    "device-uri",     "printer-name"};
constexpr const char* kJobAttributes[] = {"job-id",
                                          "job-state",
                                          "job-state-reasons",
                                          "job-priority",
                                          "job-originating-user-name",
                                          "job-impressions",
                                          "job-impressions-completed",
                                          "job-name",
                                          "time-at-creation",
                                          "time-at-processing",
                                          "job-printer-up-time",
                                          "job-printer-uri"};
// Another queue's device-uri is asked again after this long, in case it changed.
constexpr double kDeviceUriSeconds = 60;
// The jobs read of a printer behind a queue: enough to find the queue's own among jobs that
// other clients sent meanwhile.
constexpr int kRecentJobs = 5;

void addRequested(ipp_t* request, const char* const* names, std::size_t count) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(count), nullptr, names);
}

}  // namespace

bool isPrinterUri(const std::string& printer) {
  return printer.rfind("ipp://", 0) == 0 || printer.rfind("ipps://", 0) == 0;
}

std::string queueUri(const std::string& name) {
  char uri[kUriMax];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  return uri;
}

PrinterQuery::PrinterQuery(PrinterExchange& exchange, std::string uri)
    : exchange_(exchange), uri_(std::move(uri)) {}

IppMessage PrinterQuery::send(IppMessage request, Asked& asked, std::string& error) {
  IppMessage answer = exchange_.exchange(std::move(request), error);
  if (!answer) {
    asked = Asked::kNoAnswer;
  } else if (answerFailed(answer.get())) {
    error = statusMessage(answer.get());
    asked = Asked::kRefused;
    refusedAs_ = ippGetStatusCode(answer.get());
    answer.reset();
  } else {
    asked = Asked::kAnswered;
  }
  return answer;
}

Asked PrinterQuery::askJobs(const char* whichJobs, int limit, std::string& error) {
  IppMessage request = newRequest(IPP_OP_GET_JOBS, uri_);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, whichJobs);
  if (limit > 0) ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
  addRequested(request.get(), kJobAttributes, std::size(kJobAttributes));
  IppMessage answer = exchange_.exchange(std::move(request), error);
  // A printer that knows only completed and not-completed is asked for all its jobs instead.
  if (answer && jobsByState_ &&
      ippGetStatusCode(answer.get()) == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) {
    jobsByState_ = false;
    return askJobs("not-completed", 0, error);
  }
  if (!answer) return Asked::kNoAnswer;
  if (answerFailed(answer.get())) {
    error = statusMessage(answer.get());
    return Asked::kRefused;
  }
  readJobs(answer.get(), jobs_);
  return Asked::kAnswered;
}

Asked PrinterQuery::ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs,
                        std::string& error) {
  Asked asked = Asked::kAnswered;
  auto request = [](const std::string& uri) {
    IppMessage one = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
    addRequested(one.get(), kPrinterAttributes, std::size(kPrinterAttributes));
    return one;
  };
  IppMessage answer = send(request(uri_), asked, error);
  unknown_ = asked == Asked::kRefused && refusedAs_ == IPP_STATUS_ERROR_NOT_FOUND;
  if (!answer) return asked;
  attributes_ = {};
  bool isClass = false;
  std::vector<std::string> members;
  readPrinter(answer.get(), attributes_, isClass, members);

  // A class shows its printers' paper, ink and troubles: each is asked on the same connection.
  if (isClass) {
    members.resize(std::min(members.size(), kMembersMax));
    for (const std::string& member : members) {
      answer = send(request(queueUri(member)), asked, error);
      if (asked == Asked::kNoAnswer) return asked;
      if (!answer) continue;
      bool memberIsClass = false;
      std::vector<std::string> ignored;
      attributes_.members.emplace_back();
      readPrinter(answer.get(), attributes_.members.back(), memberIsClass, ignored);
    }
  }

  // The job printing and the one the printer takes next, rather than every job it holds.
  jobs_.clear();
  rivals_.clear();
  switch (jobsAsked_) {
    case Jobs::kNone:
      break;
    case Jobs::kCurrentAndRecent:
      if ((asked = askJobs("completed", kRecentJobs, error)) == Asked::kAnswered) {
        asked = askJobs("not-completed", jobsByState_ ? kRecentJobs : 0, error);
      }
      break;
    case Jobs::kCurrentAndNext:
      if (!jobsByState_) {
        asked = askJobs("not-completed", 0, error);
        break;
      }
      asked = askJobs("processing", 1, error);
      if (asked == Asked::kAnswered && jobsByState_ && attributes_.state == kPrinterStopped &&
          jobs_.empty()) {
        asked = askJobs("processing-stopped", 1, error);
      }
      if (asked == Asked::kAnswered && jobsByState_) asked = askJobs("pending", 1, error);
      if (asked == Asked::kAnswered && readRivals_) {
        if (const JobAttributes* current = currentJob(jobs_)) asked = askRivals(*current, error);
      }
      break;
  }
  if (asked != Asked::kAnswered) return asked;
  printer = attributes_;
  jobs = jobs_;
  return asked;
}

std::string PrinterQuery::deviceUriOf(const std::string& uri, std::string& error) {
  auto known = deviceUris_.find(uri);
  if (known != deviceUris_.end() && monotonicNow() - known->second.second < kDeviceUriSeconds) {
    return known->second.first;
  }
  IppMessage request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
  const char* name = "device-uri";
  addRequested(request.get(), &name, 1);
  Asked asked = Asked::kAnswered;
  IppMessage answer = send(std::move(request), asked, error);
  std::string deviceUri;
  if (answer) {
    bool isClass = false;
    std::vector<std::string> members;
    PrinterAttributes queue;
    readPrinter(answer.get(), queue, isClass, members);
    deviceUri = queue.deviceUri;
  }
  deviceUris_[uri] = {deviceUri, monotonicNow()};
  return deviceUri;
}

// The printer's jobs are told apart by the name and user the queue's backend gives them: jobs
// of other queues on the same printer with the same name and user are its rivals there.
Asked PrinterQuery::askRivals(const JobAttributes& own, std::string& error) {
  if (!own.name || !own.user || attributes_.deviceUri.empty()) return Asked::kAnswered;
  IppMessage request = newRequest(IPP_OP_GET_JOBS, schedulerUri());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
               "processing");
  addRequested(request.get(), kJobAttributes, std::size(kJobAttributes));
  IppMessage answer = exchange_.exchange(std::move(request), error);
  if (!answer) return Asked::kNoAnswer;
  // A scheduler that shows this user no other jobs shows no rivals either.
  std::vector<JobAttributes> processing;
  readJobs(answer.get(), processing);
  for (const JobAttributes& job : processing) {
    if (job.id == own.id || job.name != own.name || job.user != own.user ||
        job.printerUri.empty()) {
      continue;
    }
    if (deviceUriOf(job.printerUri, error) == attributes_.deviceUri) rivals_.push_back(job);
  }
  return Asked::kAnswered;
}
