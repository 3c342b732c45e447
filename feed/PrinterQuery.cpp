// The feed's edge to the printer: one IPP connection, the printer's attributes and its jobs.
#include "PrinterQuery.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "MonotonicClock.h"

namespace {

// libcups takes its connection's cancel flag as a plain int.
static_assert(std::is_same_v<std::sig_atomic_t, int>);

constexpr double kMillisecondsPerSecond = 1000;
// How often a wait for the printer looks whether the pass is out of time or the feed must stop.
constexpr double kWaitStepSeconds = 0.1;
constexpr std::size_t kUriMax = 1024;
constexpr std::size_t kReadPiece = 16384;
// More printers than any class has; a scheduler that names more is not asked about the rest.
constexpr std::size_t kMembersMax = 32;

constexpr const char* kPrinterAttributes[] = {
    "printer-state",  "printer-state-reasons", "marker-levels", "marker-types",
    "printer-supply", "printer-input-tray",    "printer-type",  "member-names",
    "device-uri"};
constexpr const char* kJobAttributes[] = {
    "job-id",           "job-state",         "job-priority",       "job-originating-user-name",
    "job-impressions",  "job-impressions-completed", "job-name",   "time-at-creation",
    "time-at-processing", "job-printer-up-time"};
// The completed jobs read of a printer behind a queue: enough to find the queue's last one
// among jobs other clients sent meanwhile.
constexpr int kRecentJobs = 5;
constexpr const char* kSubscriptionAttributes[] = {
    "notify-subscriber-user-name", "notify-pull-method", "notify-recipient-uri", "notify-events",
    "notify-printer-uri"};
// cupsd's dbus notifier sends a subscription's events to the system bus.
constexpr char kBusRecipient[] = "dbus://";

// A subscription lasts this long unless renewed, so one left by a feed that was killed soon goes.
constexpr int kLeaseSeconds = 120;
// Attributes are asked for this often even while no event comes, since an event can be lost and
// some attributes, such as supply levels, have none of their own.
constexpr double kFullAskSeconds = 5;

constexpr const char* kEvents[] = {
    "printer-state-changed", "printer-config-changed", "printer-media-changed", "job-created",
    "job-completed",         "job-state-changed",      "job-progress"};

// IPP's ranges (RFC 8011) for the enums and counts the feed reads.
constexpr int kLowestPrinterState = 3;
constexpr int kHighestPrinterState = 5;
constexpr int kLowestJobState = 3;
constexpr int kHighestJobState = 9;
constexpr int kLowestPriority = 1;
constexpr int kHighestPriority = 100;

// The feed runs unattended: a printer that asks for a login gets none, rather than a prompt.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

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

// An integer or enum value; any other type, no-value and unknown among them, is not one.
std::optional<int> integerOf(ipp_attribute_t* attribute, int index = 0) {
  ipp_tag_t tag = ippGetValueTag(attribute);
  if ((tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) || index >= ippGetCount(attribute)) {
    return std::nullopt;
  }
  return ippGetInteger(attribute, index);
}

std::optional<int> inRange(std::optional<int> value, int lowest, int highest) {
  if (value && (*value < lowest || *value > highest)) return std::nullopt;
  return value;
}

bool isNameOrText(ipp_tag_t tag) {
  return tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG || tag == IPP_TAG_TEXT ||
         tag == IPP_TAG_TEXTLANG;
}

// The values of an attribute of the one type it is read as; values of another type are left out.
std::vector<std::string> stringsOf(ipp_attribute_t* attribute, ipp_tag_t type) {
  std::vector<std::string> values;
  if (ippGetValueTag(attribute) != type) return values;
  for (int i = 0; i < ippGetCount(attribute); ++i) {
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

// Levels as integers, each -1 when the attribute has another type.
std::vector<std::int32_t> levelsOf(ipp_attribute_t* attribute) {
  std::vector<std::int32_t> levels;
  for (int i = 0; i < ippGetCount(attribute); ++i) levels.push_back(integerOf(attribute, i).value_or(-1));
  return levels;
}

bool named(ipp_attribute_t* attribute, const char* name) {
  const char* own = ippGetName(attribute);
  return own != nullptr && std::strcmp(own, name) == 0;
}

// The printer's attributes from its group of the answer; a class's member names in members.
void readPrinter(ipp_t* response, PrinterAttributes& printer, bool& isClass,
                 std::vector<std::string>& members) {
  printer = {};
  isClass = false;
  members.clear();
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
    if (named(a, "printer-type")) isClass = (integerOf(a).value_or(0) & CUPS_PRINTER_CLASS) != 0;
    if (named(a, "member-names")) members = stringsOf(a, IPP_TAG_NAME);
    if (named(a, "device-uri")) {
      std::vector<std::string> uri = stringsOf(a, IPP_TAG_URI);
      printer.deviceUri = uri.empty() ? std::string() : uri.front();
    }
  }
}

// Each job is a group of its own, its attributes up to the separator before the next.
void readJobs(ipp_t* response, std::vector<JobAttributes>& jobs) {
  bool inJob = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_JOB || ippGetName(a) == nullptr) {
      inJob = false;
      continue;
    }
    if (!inJob) jobs.emplace_back();
    inJob = true;
    JobAttributes& job = jobs.back();
    if (named(a, "job-id")) job.id = integerOf(a).value_or(0);
    if (named(a, "job-state")) {
      job.state = inRange(integerOf(a), kLowestJobState, kHighestJobState).value_or(0);
    }
    if (named(a, "job-priority")) {
      job.priority =
          inRange(integerOf(a), kLowestPriority, kHighestPriority).value_or(kDefaultJobPriority);
    }
    if (named(a, "job-impressions")) {
      job.impressions = inRange(integerOf(a), 0, std::numeric_limits<int>::max());
    }
    if (named(a, "job-impressions-completed")) {
      job.impressionsCompleted =
          inRange(integerOf(a), 0, std::numeric_limits<int>::max()).value_or(0);
    }
    if (named(a, "job-name")) {
      std::vector<std::string> name = stringsOf(a, IPP_TAG_NAME);
      if (name.empty()) name = stringsOf(a, IPP_TAG_NAMELANG);
      job.name = name.empty() ? std::nullopt : std::optional<std::string>(name.front());
    }
    if (named(a, "time-at-creation")) job.createdAt = integerOf(a);
    if (named(a, "time-at-processing")) job.processingAt = integerOf(a);
    if (named(a, "job-printer-up-time")) job.upTime = integerOf(a);
    if (named(a, "job-originating-user-name")) {
      if (isNameOrText(ippGetValueTag(a)) && ippGetString(a, 0, nullptr) != nullptr) {
        job.user = ippGetString(a, 0, nullptr);
      } else {
        job.user.reset();
      }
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

void addRequested(ipp_t* request, const char* const* names, std::size_t count) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(count), nullptr, names);
}

// The scheduler's own URI, for a subscription to the events of all its queues.
std::string schedulerUri() {
  char uri[kUriMax];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                  "/");
  return uri;
}

// The URI and resource of a queue on the scheduler the feed talks to.
std::pair<std::string, std::string> queueUri(const std::string& name) {
  char uri[kUriMax];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  return {uri, "/printers/" + name};
}

// The parts of a URI the feed connects by.
struct UriParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string resource;
};

std::optional<UriParts> separateUri(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[kUriMax];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  return UriParts{scheme, host, port, resource};
}

// The path of a URI, such as /printers/office, or nothing when it is not one.
std::string resourceOf(const std::string& uri) {
  std::optional<UriParts> parts = separateUri(uri);
  return parts ? parts->resource : std::string();
}

}  // namespace

bool isPrinterUri(const std::string& printer) {
  return printer.rfind("ipp://", 0) == 0 || printer.rfind("ipps://", 0) == 0;
}

PrinterQuery::PrinterQuery(std::string printer, const volatile std::sig_atomic_t* stop)
    : printer_(std::move(printer)), stop_(stop) {
  cupsSetPasswordCB2(noPassword, nullptr);
}

// A feed that ends without a signal, as --once does, leaves no subscription behind either.
PrinterQuery::~PrinterQuery() {
  unsubscribe(kAnswerTimeoutMs / kMillisecondsPerSecond);
  closeConnection();
}

// The printer's URI and where to connect, worked out once it is first asked.
bool PrinterQuery::resolve(std::string& error) {
  if (!uri_.empty()) return true;
  std::string name = printer_;
  if (!isPrinterUri(name)) {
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
    std::tie(uri_, resource_) = queueUri(name.substr(0, name.find('/')));
    host_ = cupsServer();
    port_ = ippPort();
    encryption_ = cupsEncryption();
    return true;
  }
  std::optional<UriParts> parts = separateUri(name);
  if (!parts) {
    error = "not a printer URI: " + name;
    return false;
  }
  uri_ = name;
  host_ = parts->host;
  port_ = parts->port;
  resource_ = parts->resource;
  encryption_ = parts->scheme == "ipps" ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
  return true;
}

bool PrinterQuery::mayWait() const {
  return monotonicNow() < deadline_ && !(heedStop_ && *stop_ != 0);
}

// Called by libcups each time a wait for the printer has gone a step without a byte.
int PrinterQuery::keepWaiting(http_t*, void* query) {
  auto* self = static_cast<PrinterQuery*>(query);
  if (self->mayWait()) return 1;
  self->timedOut_ = true;
  return 0;
}

bool PrinterQuery::openConnection(std::string& error) {
  // Between questions nothing is due from the printer, so a connection that reads as ready has
  // been closed at the other end, as a scheduler does to one left idle.
  if (http_ != nullptr && httpWait(http_, 0) == 0) return true;
  closeConnection();
  int milliseconds = static_cast<int>((deadline_ - monotonicNow()) * kMillisecondsPerSecond);
  if (milliseconds <= 0) {
    error = "no answer in time";
    return false;
  }
  int* cancel = heedStop_ ? const_cast<int*>(stop_) : nullptr;
  http_ = httpConnect2(host_.c_str(), port_, nullptr, AF_UNSPEC, encryption_, 1, milliseconds,
                       cancel);
  if (http_ == nullptr) {
    error = connectionError(nullptr, HTTP_STATUS_ERROR);
    return false;
  }
  httpSetTimeout(http_, kWaitStepSeconds, keepWaiting, this);
  reopened_ = true;
  recheck_ = true;
  return true;
}

void PrinterQuery::closeConnection() {
  if (http_ != nullptr) httpClose(http_);
  http_ = nullptr;
}

ipp_t* PrinterQuery::newRequest(ipp_op_t operation, const std::string& uri) const {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

ipp_t* PrinterQuery::tryExchange(ipp_t* request, std::string& error, bool& retry) {
  retry = false;
  // As cupsDoRequest: send, then read the HTTP answer whether or not 100 Continue came first.
  http_status_t status = cupsSendRequest(http_, request, resource_.c_str(), ippLength(request));
  if (status == HTTP_STATUS_CONTINUE || status == HTTP_STATUS_OK) {
    do {
      status = httpUpdate(http_);
    } while (status == HTTP_STATUS_CONTINUE);
  }
  if (status == HTTP_STATUS_UNAUTHORIZED) wantsLogin_ = true;
  if (status != HTTP_STATUS_OK) {
    error = timedOut_ ? "no answer in time" : connectionError(http_, status);
    retry = status == HTTP_STATUS_ERROR && !timedOut_;
    return nullptr;
  }
  // The body is read whole, in large pieces, before it is parsed: ippReadIO on the connection
  // would take a system call or two for each of the answer's fields. The pass's deadline is
  // looked at between pieces, for a printer that never stops sending.
  AnswerBytes answer;
  char piece[kReadPiece];
  for (ssize_t count; (count = httpRead2(http_, piece, sizeof piece)) > 0;) {
    if (answer.bytes.size() + static_cast<std::size_t>(count) > kAnswerMax || !mayWait()) {
      error = mayWait() ? "an answer over 1 MiB" : "no answer in time";
      return nullptr;
    }
    answer.bytes.append(piece, static_cast<std::size_t>(count));
  }
  if (httpGetState(http_) != HTTP_STATE_WAITING) {
    error = timedOut_ ? "no answer in time" : connectionError(http_, HTTP_STATUS_ERROR);
    return nullptr;
  }
  ipp_t* response = ippNew();
  for (ipp_state_t state; (state = ippReadIO(&answer, readAnswer, 1, nullptr, response)) !=
                          IPP_STATE_DATA;) {
    if (state == IPP_STATE_ERROR) {
      error = "an answer that is not IPP";
      ippDelete(response);
      return nullptr;
    }
  }
  if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_AUTHENTICATED) wantsLogin_ = true;
  return response;
}

// One more try on a new connection is for a kept connection that the printer had closed; a
// new connection that fails is the printer's fault.
ipp_t* PrinterQuery::exchange(ipp_t* request, std::string& error) {
  ipp_t* response = nullptr;
  for (bool again = true; again;) {
    again = false;
    if (!openConnection(error)) break;
    bool kept = !reopened_;
    reopened_ = false;
    bool retry = false;
    response = tryExchange(request, error, retry);
    if (response != nullptr) break;
    closeConnection();
    again = retry && kept && mayWait();
  }
  ippDelete(request);
  return response;
}

bool PrinterQuery::askJobs(const char* whichJobs, int limit, std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, whichJobs);
  if (limit > 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
  addRequested(request, kJobAttributes, std::size(kJobAttributes));
  ipp_t* answer = exchange(request, error);
  // A printer that knows only completed and not-completed is asked for all its jobs instead.
  if (answer != nullptr && jobsByState_ &&
      ippGetStatusCode(answer) == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) {
    ippDelete(answer);
    jobsByState_ = false;
    return askJobs("not-completed", 0, error);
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

bool PrinterQuery::askAttributes(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  addRequested(request, kPrinterAttributes, std::size(kPrinterAttributes));
  ipp_t* answer = exchange(request, error);
  if (failed(answer)) {
    if (answer != nullptr) error = statusMessage(answer);
    ippDelete(answer);
    return false;
  }
  bool isClass = false;
  std::vector<std::string> members;
  readPrinter(answer, attributes_, isClass, members);
  ippDelete(answer);

  // A class shows its printers' paper, ink and troubles: each is asked on the same connection.
  if (isClass) {
    members.resize(std::min(members.size(), kMembersMax));
    for (const std::string& member : members) {
      request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, queueUri(member).first);
      addRequested(request, kPrinterAttributes, std::size(kPrinterAttributes));
      answer = exchange(request, error);
      if (answer == nullptr) return false;
      if (!failed(answer)) {
        bool memberIsClass = false;
        std::vector<std::string> ignored;
        attributes_.members.emplace_back();
        readPrinter(answer, attributes_.members.back(), memberIsClass, ignored);
      }
      ippDelete(answer);
    }
  }

  // The job printing and the one the printer takes next, rather than every job it holds.
  jobs_.clear();
  if (jobsAsked_ == Jobs::kNone) return true;
  if (jobsAsked_ == Jobs::kCurrentAndRecent && !askJobs("completed", kRecentJobs, error)) {
    return false;
  }
  if (!jobsByState_) return askJobs("not-completed", 0, error);
  if (!askJobs("processing", 1, error)) return false;
  if (jobsByState_ && attributes_.state == kPrinterStopped && jobs_.empty() &&
      !askJobs("processing-stopped", 1, error)) {
    return false;
  }
  return !jobsByState_ || jobsAsked_ == Jobs::kCurrentAndRecent || askJobs("pending", 1, error);
}

// A printer that answers without a subscription, whatever the reason, is asked for its
// attributes on every pass instead; gives false when no answer came at all.
// Told by the bus, the subscription is to the whole scheduler: CUPS sends a queue's events only
// for jobs it has started, so a pending job cancelled would go untold.
bool PrinterQuery::subscribe(std::string& error) {
  ipp_t* request = told_ ? newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, schedulerUri())
                         : newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  if (told_) {
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr,
                 kBusRecipient);
  } else {
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
  }
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(kEvents)), nullptr, kEvents);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  ipp_t* answer = exchange(request, error);
  if (answer == nullptr) return false;
  ipp_attribute_t* id = failed(answer)
                            ? nullptr
                            : ippFindAttribute(answer, "notify-subscription-id", IPP_TAG_INTEGER);
  if (id == nullptr) {
    polling_ = true;
  } else {
    subscription_ = ippGetInteger(id, 0);
    subscribedTold_ = told_;
    lastEvent_ = 0;
    renewedAt_ = monotonicNow();
  }
  ippDelete(answer);
  return true;
}

// A scheduler that started again may have lost the subscription, or given its number to another
// client: it is the feed's own while its user, method, printer and events are the feed's. CUPS
// names more events than were asked for, as it widens printer-state-changed to the ways a
// printer's state changes.
PrinterQuery::Events PrinterQuery::checkSubscription(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscription_);
  addRequested(request, kSubscriptionAttributes, std::size(kSubscriptionAttributes));
  ipp_t* answer = exchange(request, error);
  if (answer == nullptr) return Events::kNoAnswer;
  Events result = Events::kNone;
  if (ippGetStatusCode(answer) == IPP_STATUS_ERROR_NOT_FOUND) {
    result = Events::kGone;
  } else if (!failed(answer)) {
    auto text = [&](const char* name) {
      ipp_attribute_t* a = ippFindAttribute(answer, name, IPP_TAG_ZERO);
      const char* value = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
      return std::string(value != nullptr ? value : "");
    };
    std::vector<std::string> events =
        stringsOf(ippFindAttribute(answer, "notify-events", IPP_TAG_KEYWORD), IPP_TAG_KEYWORD);
    bool allEvents = std::all_of(std::begin(kEvents), std::end(kEvents), [&](const char* event) {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
    std::string printer = resourceOf(text("notify-printer-uri"));
    bool method = subscribedTold_ ? text("notify-recipient-uri") == kBusRecipient
                                  : text("notify-pull-method") == "ippget";
    bool own = text("notify-subscriber-user-name") == cupsUser() && method && allEvents &&
               (subscribedTold_ ? printer.empty() || printer == "/"
                                : printer.empty() || printer == resource_);
    if (!own) result = Events::kGone;
  }
  ippDelete(answer);
  return result;
}

// Asks from the last event seen, since printers read notify-sequence-numbers two ways: from the
// number on, as CUPS does, or after it; the events already seen are skipped.
PrinterQuery::Events PrinterQuery::newEvents(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                subscription_);
  if (lastEvent_ > 0) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                  lastEvent_);
  }
  ipp_t* answer = exchange(request, error);
  if (answer == nullptr) return Events::kNoAnswer;
  ipp_status_t status = ippGetStatusCode(answer);
  Events result = Events::kNone;
  if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_OK_EVENTS_COMPLETE) {
    result = Events::kGone;
  } else if (failed(answer)) {
    result = Events::kRefused;
  } else {
    for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
      if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || !named(a, "notify-sequence-number")) {
        continue;
      }
      std::optional<int> number = integerOf(a);
      if (number && *number > lastEvent_) {
        lastEvent_ = *number;
        result = Events::kSome;
      }
    }
  }
  ippDelete(answer);
  return result;
}

void PrinterQuery::renew() {
  ipp_t* request = newRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscription_);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  std::string error;
  ipp_t* answer = exchange(request, error);
  if (answer != nullptr && ippGetStatusCode(answer) == IPP_STATUS_ERROR_NOT_FOUND) {
    subscription_ = 0;
  }
  if (answer != nullptr) renewedAt_ = monotonicNow();
  ippDelete(answer);
}

void PrinterQuery::cancelSubscription() {
  ipp_t* request = newRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                subscription_);
  std::string error;
  ippDelete(exchange(request, error));
  subscription_ = 0;
}

void PrinterQuery::unsubscribe(double seconds) {
  if (subscription_ == 0 || uri_.empty()) return;
  deadline_ = monotonicNow() + seconds;
  heedStop_ = false;
  timedOut_ = false;
  cancelSubscription();
  heedStop_ = true;
}

// A queue named to the scheduler of this machine, by its socket or a loopback address; a
// printer named by its URI is asked as a network printer, even on this machine.
bool PrinterQuery::onThisMachine() const {
  if (isPrinterUri(printer_)) return false;
  std::string server = cupsServer();
  if (!server.empty() && server.front() == '/') return true;
  std::string host = server.substr(0, server.find(':'));
  if (!server.empty() && server.front() == '[') host = server.substr(0, server.find(']') + 1);
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

void PrinterQuery::setTold(bool told) {
  if (told == told_) return;
  told_ = told;
  // A printer that gave no subscription of one kind may give one of the other.
  polling_ = false;
}

double PrinterQuery::renewalDue() const {
  if (subscription_ == 0) return std::numeric_limits<double>::infinity();
  return renewedAt_ + kLeaseSeconds / 2.0;
}

int PrinterQuery::connectionFd() const { return http_ != nullptr ? httpGetFd(http_) : -1; }

bool PrinterQuery::ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs,
                       std::string& error) {
  deadline_ = monotonicNow() + kAnswerTimeoutMs / kMillisecondsPerSecond;
  timedOut_ = false;
  wantsLogin_ = false;
  if (askOnce(error)) {
    printer = attributes_;
    jobs = jobs_;
    return true;
  }
  // A printer that refused a subscription may give one once it answers again.
  if (subscription_ == 0) polling_ = false;
  return false;
}

bool PrinterQuery::askOnce(std::string& error) {
  if (!resolve(error) || !openConnection(error)) return false;
  bool fresh = askedAt_ == 0 || monotonicNow() - askedAt_ >= kFullAskSeconds;
  // On a new connection the server may be a new one, so the subscription is looked at again.
  if (subscription_ != 0 && recheck_) {
    Events state = checkSubscription(error);
    if (state == Events::kNoAnswer) return false;
    if (state == Events::kGone) subscription_ = 0;
  }
  recheck_ = false;
  // One subscription at a time: the one of the other kind goes before the new one is taken.
  if (subscription_ != 0 && subscribedTold_ != told_) {
    cancelSubscription();
    fresh = true;
  }
  // Subscribed before the attributes are asked, so no change falls between the two.
  if (subscription_ == 0 && !polling_) {
    if (!subscribe(error)) return false;
    fresh = true;
  }
  if (told_) {
    // The bus tells of each change, so each ask is for the whole state.
    fresh = true;
    if (subscription_ != 0 && monotonicNow() - renewedAt_ >= kLeaseSeconds / 2.0) renew();
  } else if (subscription_ != 0) {
    switch (newEvents(error)) {
      case Events::kNoAnswer:
        return false;
      case Events::kGone:
        subscription_ = 0;
        fresh = true;
        break;
      case Events::kRefused:
        // A subscription the printer will not give events for is no use: it goes, and the
        // printer is polled.
        cancelSubscription();
        polling_ = true;
        fresh = true;
        break;
      case Events::kSome:
        fresh = true;
        break;
      case Events::kNone:
        break;
    }
    if (subscription_ != 0 && monotonicNow() - renewedAt_ >= kLeaseSeconds / 2.0) renew();
  } else {
    fresh = true;
  }
  if (fresh) {
    if (!askAttributes(error)) return false;
    askedAt_ = monotonicNow();
  }
  return true;
}
