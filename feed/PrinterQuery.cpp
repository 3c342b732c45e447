// The feed's edge to the printer: one IPP connection, the printer's attributes and its jobs.
#include "PrinterQuery.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

constexpr double kAnswerTimeoutSeconds = kAnswerTimeoutMs / 1000.0;
constexpr std::size_t kUriMax = 1024;

constexpr const char* kPrinterAttributes[] = {"printer-state",  "printer-state-reasons",
                                              "marker-levels",  "marker-types",
                                              "printer-supply", "printer-input-tray"};
constexpr const char* kJobAttributes[] = {"job-id",          "job-state",
                                          "job-priority",    "job-originating-user-name",
                                          "job-impressions", "job-impressions-completed"};

constexpr std::size_t kReadChunk = 16384;
// A subscription lasts this long unless renewed, so one left by a feed that was killed soon goes.
constexpr int kLeaseSeconds = 120;
// Attributes without an event of their own, such as supply levels, are asked for this often.
constexpr double kFullAskSeconds = 5;

constexpr const char* kEvents[] = {
    "printer-state-changed", "printer-config-changed", "printer-media-changed", "job-created",
    "job-completed",         "job-state-changed",      "job-progress"};

double now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// A slow answer is given up on at the first timeout rather than waited for again.
int giveUp(http_t*, void*) { return 0; }

// What went wrong with a connection, in words: libcups leaves its last error unset for some.
std::string connectionError(http_t* http, http_status_t status) {
  int number = http != nullptr ? httpError(http) : 0;
  if (number != 0) return std::strerror(number);
  if (status != HTTP_STATUS_ERROR) return httpStatus(status);
  const char* text = cupsLastErrorString();
  return text != nullptr && *text != '\0' ? text : "no answer";
}

// An answer held in memory, handed to ippReadIO a piece at a time.
struct AnswerBytes {
  std::string bytes;
  std::size_t read = 0;
};

ssize_t readAnswer(void* source, ipp_uchar_t* buffer, size_t length) {
  auto* answer = static_cast<AnswerBytes*>(source);
  std::size_t count = std::min(length, answer->bytes.size() - answer->read);
  std::memcpy(buffer, answer->bytes.data() + answer->read, count);
  answer->read += count;
  return static_cast<ssize_t>(count);
}

// Sends the request and reads the answer. cupsDoRequest would read the answer attribute by
// attribute straight from the socket, two system calls for each of its dozens of fields, which
// made a quarter-second poll cost 0.2% of a core; the body read whole costs a few calls. heard
// says whether any HTTP answer came, even one without IPP in it.
ipp_t* exchange(http_t* http, ipp_t* request, const char* resource, std::string& error,
                bool& heard) {
  http_status_t status = cupsSendRequest(http, request, resource, ippLength(request));
  while (status == HTTP_STATUS_CONTINUE) status = httpUpdate(http);
  heard = status != HTTP_STATUS_ERROR;
  if (status != HTTP_STATUS_OK) {
    error = connectionError(http, status);
    httpFlush(http);
    return nullptr;
  }
  AnswerBytes answer;
  char chunk[kReadChunk];
  for (ssize_t count; (count = httpRead2(http, chunk, sizeof chunk)) > 0;) {
    answer.bytes.append(chunk, static_cast<std::size_t>(count));
  }
  ipp_t* response = ippNew();
  ipp_state_t state;
  while ((state = ippReadIO(&answer, readAnswer, 1, nullptr, response)) != IPP_STATE_DATA) {
    if (state == IPP_STATE_ERROR) {
      error = "an answer that is not IPP";
      ippDelete(response);
      return nullptr;
    }
  }
  return response;
}

std::vector<std::string> strings(ipp_attribute_t* attribute) {
  std::vector<std::string> values;
  for (int i = 0; i < ippGetCount(attribute); ++i) {
    if (ippGetValueTag(attribute) == IPP_TAG_STRING) {
      int length = 0;
      const void* bytes = ippGetOctetString(attribute, i, &length);
      values.emplace_back(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    } else if (const char* text = ippGetString(attribute, i, nullptr)) {
      values.emplace_back(text);
    }
  }
  return values;
}

std::vector<std::int32_t> integers(ipp_attribute_t* attribute) {
  std::vector<std::int32_t> values;
  for (int i = 0; i < ippGetCount(attribute); ++i) values.push_back(ippGetInteger(attribute, i));
  return values;
}

void readPrinter(ipp_t* response, PrinterAttributes& printer) {
  printer = {};
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (name == nullptr || ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    if (!std::strcmp(name, "printer-state")) printer.state = ippGetInteger(a, 0);
    if (!std::strcmp(name, "printer-state-reasons")) printer.stateReasons = strings(a);
    if (!std::strcmp(name, "marker-levels")) printer.markerLevels = integers(a);
    if (!std::strcmp(name, "marker-types")) printer.markerTypes = strings(a);
    if (!std::strcmp(name, "printer-supply")) printer.supplies = strings(a);
    if (!std::strcmp(name, "printer-input-tray")) printer.inputTrays = strings(a);
  }
}

// Each job is a group of its own, its attributes up to the separator before the next.
void readJobs(ipp_t* response, std::vector<JobAttributes>& jobs) {
  jobs.clear();
  bool inJob = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) != IPP_TAG_JOB || name == nullptr) {
      inJob = false;
      continue;
    }
    if (!inJob) jobs.emplace_back();
    inJob = true;
    JobAttributes& job = jobs.back();
    if (!std::strcmp(name, "job-id")) job.id = ippGetInteger(a, 0);
    if (!std::strcmp(name, "job-state")) job.state = ippGetInteger(a, 0);
    if (!std::strcmp(name, "job-priority")) job.priority = ippGetInteger(a, 0);
    if (!std::strcmp(name, "job-impressions")) job.impressions = ippGetInteger(a, 0);
    if (!std::strcmp(name, "job-impressions-completed")) {
      job.impressionsCompleted = ippGetInteger(a, 0);
    }
    if (!std::strcmp(name, "job-originating-user-name")) {
      const char* user = ippGetString(a, 0, nullptr);
      job.user = user ? user : "";
    }
  }
}

bool failed(ipp_t* response) {
  return response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE;
}

std::string statusMessage(ipp_t* response) {
  ipp_attribute_t* message = ippFindAttribute(response, "status-message", IPP_TAG_TEXT);
  return message ? ippGetString(message, 0, nullptr) : ippErrorString(ippGetStatusCode(response));
}

}  // namespace

PrinterQuery::PrinterQuery(std::string printer) : printer_(std::move(printer)) {}

// A feed that ends without a signal, as --once does, leaves no subscription behind either.
PrinterQuery::~PrinterQuery() {
  unsubscribe();
  if (http_) httpClose(http_);
}

// The printer's URI and where to connect, worked out once it is first asked.
bool PrinterQuery::resolve(std::string& error) {
  if (!uri_.empty()) return true;
  std::string name = printer_;
  if (name.rfind("ipp://", 0) != 0 && name.rfind("ipps://", 0) != 0) {
    if (name.empty()) {
      cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
      if (dest == nullptr) {
        error = "no default printer: " + connectionError(nullptr, HTTP_STATUS_ERROR);
        return false;
      }
      name = dest->name;
      cupsFreeDests(1, dest);
    }
    // The scheduler names a queue without its instance, the part after a slash that lp takes.
    name = name.substr(0, name.find('/'));
    char uri[kUriMax];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", name.c_str());
    uri_ = uri;
    host_ = cupsServer();
    port_ = ippPort();
    resource_ = "/printers/" + name;
    encryption_ = cupsEncryption();
    return true;
  }
  char scheme[32], user[256], host[256], resource[kUriMax];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, name.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    error = "not a printer URI: " + name;
    return false;
  }
  uri_ = name;
  host_ = host;
  port_ = port;
  resource_ = resource;
  encryption_ =
      std::strcmp(scheme, "ipps") == 0 ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
  return true;
}

bool PrinterQuery::connect(std::string& error) {
  if (http_ != nullptr) return true;
  http_ = httpConnect2(host_.c_str(), port_, nullptr, AF_UNSPEC, encryption_, 1, kAnswerTimeoutMs,
                       nullptr);
  if (http_ == nullptr) {
    error = connectionError(nullptr, HTTP_STATUS_ERROR);
    return false;
  }
  httpSetTimeout(http_, kAnswerTimeoutSeconds, giveUp, nullptr);
  return true;
}

// A fresh connection and subscription next time, in case the printer or the connection is what
// broke; a scheduler that starts again has forgotten or will soon drop the old subscription, and
// one that refused a subscription may give one now.
void PrinterQuery::disconnect() {
  if (http_ != nullptr) httpClose(http_);
  http_ = nullptr;
  subscription_ = 0;
  polling_ = false;
}

ipp_t* PrinterQuery::newRequest(ipp_op_t operation) const {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// The answer, whatever its status, or nothing when none came; the request is freed.
ipp_t* PrinterQuery::send(ipp_t* request, std::string& error, bool* heard) {
  bool answered = false;
  ipp_t* response = exchange(http_, request, resource_.c_str(), error, answered);
  if (heard != nullptr) *heard = answered;
  ippDelete(request);
  return response;
}

bool PrinterQuery::askAttributes(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kPrinterAttributes)), nullptr, kPrinterAttributes);
  ipp_t* answer = send(request, error);
  if (!failed(answer)) {
    readPrinter(answer, attributes_);
    ippDelete(answer);
    request = newRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 "not-completed");
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
    answer = send(request, error);
  }
  if (failed(answer)) {
    if (answer != nullptr) error = statusMessage(answer);
    ippDelete(answer);
    return false;
  }
  readJobs(answer, jobs_);
  ippDelete(answer);
  return true;
}

// A printer that answers without a subscription, whatever the reason, is asked for its
// attributes on every pass instead; gives false when no answer came at all.
bool PrinterQuery::subscribe(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
               "ippget");
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(kEvents)), nullptr, kEvents);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  bool heard = false;
  ipp_t* answer = send(request, error, &heard);
  if (!heard) return false;
  ipp_attribute_t* id = failed(answer)
                            ? nullptr
                            : ippFindAttribute(answer, "notify-subscription-id", IPP_TAG_INTEGER);
  if (id == nullptr) {
    polling_ = true;
  } else {
    subscription_ = ippGetInteger(id, 0);
    sequence_ = 1;
    renewedAt_ = now();
  }
  ippDelete(answer);
  return true;
}

// The events since the last call: their count, or -1 when the printer does not answer, or -2
// when it has lost the subscription.
int PrinterQuery::newEvents(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                subscription_);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence_);
  ipp_t* answer = send(request, error);
  if (answer == nullptr) return -1;
  if (failed(answer)) {
    ippDelete(answer);
    return -2;
  }
  int events = 0;
  for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) == IPP_TAG_EVENT_NOTIFICATION && name != nullptr &&
        !std::strcmp(name, "notify-sequence-number")) {
      sequence_ = std::max(sequence_, ippGetInteger(a, 0) + 1);
      ++events;
    }
  }
  ippDelete(answer);
  return events;
}

void PrinterQuery::renew() {
  ipp_t* request = ippNewRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscription_);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  std::string error;
  ippDelete(send(request, error));
  renewedAt_ = now();
}

void PrinterQuery::unsubscribe() {
  if (http_ == nullptr || subscription_ == 0) return;
  ipp_t* request = newRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscription_);
  std::string error;
  ippDelete(send(request, error));
  subscription_ = 0;
}

bool PrinterQuery::ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs,
                       std::string& error) {
  if (!resolve(error) || !connect(error)) return false;
  // Subscribed before the attributes are asked, so no change falls between the two.
  bool fresh = subscription_ == 0 || now() - askedAt_ >= kFullAskSeconds;
  if (subscription_ == 0 && !polling_ && !subscribe(error)) {
    disconnect();
    return false;
  }
  if (subscription_ != 0) {
    int events = newEvents(error);
    if (events == -1) {
      disconnect();
      return false;
    }
    if (events == -2) subscription_ = 0;
    fresh = fresh || events != 0;
    if (subscription_ != 0 && now() - renewedAt_ >= kLeaseSeconds / 2) renew();
  }
  if (fresh) {
    if (!askAttributes(error)) {
      disconnect();
      return false;
    }
    askedAt_ = now();
  }
  printer = attributes_;
  jobs = jobs_;
  return true;
}
