// A printer asked by its ipp:// URI over a connection of its own, kept fresh by its own
// subscription.
#include "NetworkPrinter.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "MonotonicClock.h"

namespace {

// Attributes are asked for this often even while no event comes, since an event can be lost and
// some attributes, such as supply levels, have none of their own.
constexpr double kFullAskSeconds = 5;

}  // namespace

NetworkPrinter::NetworkPrinter(std::string uri, const std::atomic<bool>& stop,
                               const volatile int* cancel)
    : uri_(std::move(uri)),
      exchange_(stop, cancel),
      subscription_(exchange_, uri_, false),
      query_(exchange_, uri_) {}

// A feed that ends without a signal, as --once does, leaves no subscription behind either.
NetworkPrinter::~NetworkPrinter() { unsubscribe(kAnswerTimeoutSeconds); }

void NetworkPrinter::unsubscribe(double seconds) {
  exchange_.startPass(seconds, false);
  subscription_.cancel();
}

Asked NetworkPrinter::ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs,
                          std::string& error) {
  exchange_.startPass(kAnswerTimeoutSeconds);
  Asked asked = askOnce(error);
  if (asked != Asked::kAnswered) {
    subscription_.unanswered();
    return asked;
  }
  printer = attributes_;
  jobs = jobs_;
  return asked;
}

Asked NetworkPrinter::askOnce(std::string& error) {
  if (!resolved_) {
    std::optional<UriParts> parts = separateUri(uri_);
    if (!parts) {
      error = "not a printer URI: " + uri_;
      return Asked::kRefused;
    }
    exchange_.setServer(
        parts->host, parts->port,
        parts->scheme == "ipps" ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED,
        parts->resource);
    resolved_ = true;
  }
  if (!exchange_.open(error) || !subscription_.keep(PrinterSubscription::Delivery::kPull, error)) {
    return Asked::kNoAnswer;
  }
  PrinterSubscription::Events events = subscription_.pull(error);
  if (events == PrinterSubscription::Events::kNoAnswer) return Asked::kNoAnswer;
  const double now = monotonicNow();
  bool fresh = subscription_.takeUntold() || events == PrinterSubscription::Events::kSome ||
               !subscription_.holds(PrinterSubscription::Delivery::kPull) || jobWaiting() ||
               askedAt_ == 0 || now - askedAt_ >= kFullAskSeconds;
  if (!fresh) return Asked::kAnswered;
  Asked asked = query_.ask(attributes_, jobs_, error);
  if (asked == Asked::kAnswered) askedAt_ = now;
  return asked;
}

// A printer may send events only for jobs it has started: a job waiting, cancelled or held,
// goes untold, so the feed asks for everything while one waits.
bool NetworkPrinter::jobWaiting() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const JobAttributes& job) {
    return job.state == kJobPending || job.state == kJobHeld;
  });
}
