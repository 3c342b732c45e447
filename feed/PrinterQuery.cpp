// The feed's questions to a printer: its attributes and its jobs, kept fresh by its subscription.
#include "PrinterQuery.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "IppReading.h"
#include "MonotonicClock.h"
#include "WakeSource.h"

namespace {

// More printers than any class has; a scheduler that names more is not asked about the rest.
constexpr std::size_t kMembersMax = 32;

constexpr const char* kPrinterAttributes[] = {
    "printer-state",  "printer-state-reasons", "marker-levels", "marker-types",
    "printer-supply", "printer-input-tray",    "printer-type",  "member-names",
    "device-uri"};
constexpr const char* kJobAttributes[] = {
    "job-id",           "job-state",         "job-priority",       "job-originating-user-name",
    "job-impressions",  "job-impressions-completed", "job-name",   "time-at-creation",
    "time-at-processing", "job-printer-up-time", "job-printer-uri"};
// Another queue's device-uri is asked again after this long, in case it changed.
constexpr double kDeviceUriSeconds = 60;
// The jobs read of a printer behind a queue: enough to find the queue's own among jobs that
// other clients sent meanwhile.
constexpr int kRecentJobs = 5;
// A scheduler that refused the feed a dbus:// subscription, as at its limit, is asked for one
// again this often.
constexpr double kSubscribeAgainSeconds = 5;
// Attributes are asked for this often even while no event comes, since an event can be lost and
// some attributes, such as supply levels, have none of their own.
constexpr double kFullAskSeconds = 5;

void addRequested(ipp_t* request, const char* const* names, std::size_t count) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(count), nullptr, names);
}

// The URI and resource of a queue on the scheduler the feed talks to.
std::pair<std::string, std::string> queueUri(const std::string& name) {
  char uri[kUriMax];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  return {uri, "/printers/" + name};
}

}  // namespace

bool isPrinterUri(const std::string& printer) {
  return printer.rfind("ipp://", 0) == 0 || printer.rfind("ipps://", 0) == 0;
}

PrinterQuery::PrinterQuery(std::string printer, const volatile std::sig_atomic_t* stop)
    : printer_(std::move(printer)),
      ownExchange_(std::make_unique<PrinterExchange>(stop)),
      exchange_(*ownExchange_) {}

PrinterQuery::PrinterQuery(std::string printer, PrinterExchange& shared)
    : printer_(std::move(printer)), exchange_(shared) {}

// A feed that ends without a signal, as --once does, leaves no subscription behind either.
PrinterQuery::~PrinterQuery() { unsubscribe(kAnswerTimeoutSeconds); }

// The printer's URI and where to connect, worked out once it is first asked.
bool PrinterQuery::resolve(std::string& error) {
  if (!uri_.empty()) return true;
  std::string name = printer_;
  if (!isPrinterUri(name)) {
    if (name.empty()) {
      cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
      if (dest == nullptr) {
        const char* why = cupsLastErrorString();
        error = std::string("no default printer: ") + (why != nullptr && *why ? why : "no answer");
        return false;
      }
      name = dest->name;
      cupsFreeDests(1, dest);
    }
    // The scheduler names a queue without its instance, the part after a slash that lp takes.
    std::string resource;
    queueName_ = name.substr(0, name.find('/'));
    std::tie(uri_, resource) = queueUri(queueName_);
    // Requests about many queues go to the scheduler's root, as lpstat sends them.
    if (ownExchange_) {
      exchange_.setServer(cupsServer(), ippPort(), cupsEncryption(), many_ ? "/" : resource);
    }
  } else {
    std::optional<UriParts> parts = separateUri(name);
    if (!parts) {
      error = "not a printer URI: " + name;
      return false;
    }
    uri_ = name;
    exchange_.setServer(parts->host, parts->port,
                        parts->scheme == "ipps" ? HTTP_ENCRYPTION_ALWAYS
                                                : HTTP_ENCRYPTION_IF_REQUESTED,
                        parts->resource);
  }
  if (ownExchange_) subscription_.emplace(exchange_, uri_, many_);
  return true;
}

bool PrinterQuery::askJobs(const char* whichJobs, int limit, std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_JOBS, uri_);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, whichJobs);
  if (limit > 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
  addRequested(request, kJobAttributes, std::size(kJobAttributes));
  ipp_t* answer = exchange_.exchange(request, error);
  // A printer that knows only completed and not-completed is asked for all its jobs instead.
  if (answer != nullptr && jobsByState_ &&
      ippGetStatusCode(answer) == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) {
    ippDelete(answer);
    jobsByState_ = false;
    return askJobs("not-completed", 0, error);
  }
  if (answerFailed(answer)) {
    if (answer != nullptr) error = statusMessage(answer);
    ippDelete(answer);
    return false;
  }
  readJobs(answer, jobs_);
  ippDelete(answer);
  return true;
}

bool PrinterQuery::askAttributes(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri_);
  addRequested(request, kPrinterAttributes, std::size(kPrinterAttributes));
  ipp_t* answer = exchange_.exchange(request, error);
  if (answerFailed(answer)) {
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
      answer = exchange_.exchange(request, error);
      if (answer == nullptr) return false;
      if (!answerFailed(answer)) {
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
  rivals_.clear();
  switch (jobsAsked_) {
    case Jobs::kNone:
      return true;
    case Jobs::kCurrentAndRecent:
      return askJobs("completed", kRecentJobs, error) &&
             askJobs("not-completed", jobsByState_ ? kRecentJobs : 0, error);
    case Jobs::kCurrentAndNext:
      break;
  }
  if (!jobsByState_) return askJobs("not-completed", 0, error);
  if (!askJobs("processing", 1, error)) return false;
  if (jobsByState_ && attributes_.state == kPrinterStopped && jobs_.empty() &&
      !askJobs("processing-stopped", 1, error)) {
    return false;
  }
  if (jobsByState_ && !askJobs("pending", 1, error)) return false;
  const JobAttributes* current = currentJob(jobs_);
  return !readRivals_ || current == nullptr || askRivals(*current, error);
}

std::string PrinterQuery::deviceUriOf(const std::string& uri, std::string& error) {
  auto known = deviceUris_.find(uri);
  if (known != deviceUris_.end() && monotonicNow() - known->second.second < kDeviceUriSeconds) {
    return known->second.first;
  }
  ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
  const char* name = "device-uri";
  addRequested(request, &name, 1);
  ipp_t* answer = exchange_.exchange(request, error);
  std::string deviceUri;
  if (!answerFailed(answer)) {
    bool isClass = false;
    std::vector<std::string> members;
    PrinterAttributes queue;
    readPrinter(answer, queue, isClass, members);
    deviceUri = queue.deviceUri;
  }
  ippDelete(answer);
  deviceUris_[uri] = {deviceUri, monotonicNow()};
  return deviceUri;
}

// The printer's jobs are told apart by the name and user the queue's backend gives them: jobs
// of other queues on the same printer with the same name and user are its rivals there.
bool PrinterQuery::askRivals(const JobAttributes& own, std::string& error) {
  if (!own.name || !own.user || attributes_.deviceUri.empty()) return true;
  ipp_t* request = newRequest(IPP_OP_GET_JOBS, schedulerUri());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "processing");
  addRequested(request, kJobAttributes, std::size(kJobAttributes));
  ipp_t* answer = exchange_.exchange(request, error);
  if (answer == nullptr) return false;
  // A scheduler that shows this user no other jobs shows no rivals either.
  std::vector<JobAttributes> processing;
  readJobs(answer, processing);
  ippDelete(answer);
  for (const JobAttributes& job : processing) {
    if (job.id == own.id || job.name != own.name || job.user != own.user ||
        job.printerUri.empty()) {
      continue;
    }
    if (deviceUriOf(job.printerUri, error) == attributes_.deviceUri) rivals_.push_back(job);
  }
  return true;
}

bool PrinterQuery::eventsSay(bool& fresh, std::string& error) {
  switch (subscription_->newEvents(error)) {
    case PrinterSubscription::Events::kNoAnswer:
      return false;
    case PrinterSubscription::Events::kGone:
      subscription_->forget();
      fresh = true;
      break;
    case PrinterSubscription::Events::kRefused:
      // A subscription the printer will not give events for is no use: it goes, and the
      // printer is polled.
      subscription_->cancel();
      subscription_->pollInstead();
      fresh = true;
      break;
    case PrinterSubscription::Events::kSome:
      // Of the whole scheduler's events, those of other queues leave this one as it was.
      fresh = fresh || !many_ || subscription_->concerns(printerKey(queueName_));
      break;
    case PrinterSubscription::Events::kNone:
      break;
  }
  return true;
}

void PrinterQuery::unsubscribe(double seconds) {
  if (!subscription_ || !subscription_->held()) return;
  exchange_.startPass(seconds, false);
  subscription_->cancel();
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
  if (subscription_) subscription_->mayTryAgain();
}

std::string PrinterQuery::busRefusal() const {
  if (!told_ || !subscription_ || subscription_->held() || !subscription_->refused()) return "";
  return subscription_->refusal().empty() ? "no reason given" : subscription_->refusal();
}

bool PrinterQuery::takeLost() {
  bool lost = lost_;
  lost_ = false;
  return lost;
}

void PrinterQuery::checkSoon() {
  if (subscription_) subscription_->renewSoon();
}

// Of a queue's ippget subscription, CUPS sends events only for jobs it has started: a job
// waiting, cancelled or held, goes untold, so the feed asks for everything while one waits.
bool PrinterQuery::jobWaiting() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const JobAttributes& job) {
    return job.state == kJobPending || job.state == kJobHeld;
  });
}

std::set<std::string> PrinterQuery::takeNamed(bool& unnamed) {
  unnamed = false;
  return subscription_ ? subscription_->takeNamed(unnamed) : std::set<std::string>();
}

double PrinterQuery::renewalDue() const {
  return subscription_ ? subscription_->renewalDue() : kNever;
}

bool PrinterQuery::ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs,
                       std::string& error) {
  exchange_.startPass(kAnswerTimeoutSeconds);
  bool answered = askOnce(error);
  // cupsd serves only so many clients at once (MaxClients, 100 by default), so a feed of one of
  // many queues, each with a feed of its own, holds no connection between questions; the
  // scheduler's restart, which a kept connection would show, ends its notifiers and so its
  // subscriptions' events too, or the next Get-Notifications says the subscription is gone.
  if (ownExchange_ && !many_ && onThisMachine()) exchange_.letGo();
  if (answered) {
    printer = attributes_;
    jobs = jobs_;
    return true;
  }
  // A printer that refused a subscription may give one once it answers again.
  if (subscription_ && !subscription_->held()) subscription_->mayTryAgain();
  return false;
}

bool PrinterQuery::askOnce(std::string& error) {
  if (!resolve(error) || !exchange_.open(error)) return false;
  // A queue that shares another's exchange is asked only when that one's subscription says so.
  if (!subscription_) return askAttributes(error);
  PrinterSubscription& subscription = *subscription_;
  bool fresh = askedAt_ == 0 || monotonicNow() - askedAt_ >= kFullAskSeconds;
  // On a new connection the server may be a new one, so the subscription is looked at again.
  if (exchange_.takeNewConnection() && subscription.held()) {
    PrinterSubscription::Events state = subscription.check(error);
    if (state == PrinterSubscription::Events::kNoAnswer) return false;
    if (state == PrinterSubscription::Events::kGone) {
      subscription.forget();
      lost_ = true;
    }
  }
  // Renewed before anything else, so that a subscription the scheduler no longer keeps is
  // replaced on this same ask.
  subscription.renewIfDue();
  lost_ = subscription.takeLost() || lost_;
  // One subscription at a time: the one of the other kind goes before the new one is taken.
  if (subscription.held() && subscription.toBus() != told_) {
    subscription.cancel();
    fresh = true;
  }
  if (told_ && subscription.refused() &&
      monotonicNow() - subscription.refusedAt() >= kSubscribeAgainSeconds) {
    subscription.mayTryAgain();
  }
  // Subscribed before the attributes are asked, so no change falls between the two.
  if (!subscription.held() && !subscription.refused()) {
    if (!subscription.subscribe(told_, error)) return false;
    fresh = true;
  }
  if (told_) {
    // The bus tells of each change, so each ask is for the whole state.
    fresh = true;
  } else if (subscription.held()) {
    if (!eventsSay(fresh, error)) return false;
    fresh = fresh || (!many_ && jobWaiting());
  } else {
    fresh = true;
  }
  if (fresh) {
    if (!askAttributes(error)) return false;
    askedAt_ = monotonicNow();
  }
  return true;
}
