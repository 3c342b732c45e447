// A printer's subscription held by the feed: taken, looked at, renewed, its events read, cancelled.
#include "PrinterSubscription.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "IppReading.h"
#include "MonotonicClock.h"
#include "WakeSource.h"

namespace {

constexpr const char* kSubscriptionAttributes[] = {
    "notify-subscriber-user-name", "notify-pull-method", "notify-recipient-uri", "notify-events",
    "notify-printer-uri"};
// cupsd's dbus notifier sends a subscription's events to the system bus.
constexpr char kBusRecipient[] = "dbus://";
// A subscription lasts this long unless renewed, so one left by a feed that was killed soon goes.
constexpr int kLeaseSeconds = 120;
constexpr const char* kEvents[] = {
    "printer-state-changed", "printer-config-changed", "printer-media-changed", "job-created",
    "job-completed",         "job-state-changed",      "job-progress"};

// The path of a URI, such as /printers/office, or nothing when it is not one.
std::string resourceOf(const std::string& uri) {
  std::optional<UriParts> parts = separateUri(uri);
  return parts ? parts->resource : std::string();
}

ipp_t* withSubscriptionId(ipp_t* request, int id) {
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  return request;
}

}  // namespace

std::string printerKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

PrinterSubscription::PrinterSubscription(PrinterExchange& exchange, const std::string& uri,
                                         bool wide)
    : exchange_(exchange), uri_(uri), wide_(wide) {}

std::string PrinterSubscription::subscribedUri(bool toBus) const {
  return toBus || wide_ ? schedulerUri() : uri_;
}

// A printer that answers without a subscription, whatever the reason, is asked for its
// attributes on every pass instead. Told by the bus, the subscription is to the whole
// scheduler: CUPS sends a queue's events only for jobs it has started, so a pending job
// cancelled would go untold.
bool PrinterSubscription::subscribe(bool toBus, std::string& error) {
  ipp_t* request = newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, subscribedUri(toBus));
  if (toBus) {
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
  ipp_t* answer = exchange_.exchange(request, error);
  if (answer == nullptr) return false;
  ipp_attribute_t* id = answerFailed(answer)
                            ? nullptr
                            : ippFindAttribute(answer, "notify-subscription-id", IPP_TAG_INTEGER);
  if (id == nullptr) {
    refused_ = true;
    refusal_ = statusMessage(answer);
    refusedAt_ = monotonicNow();
  } else {
    id_ = ippGetInteger(id, 0);
    toBus_ = toBus;
    // What changed before the subscription went untold, at any queue.
    unnamed_ = wide_;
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
PrinterSubscription::Events PrinterSubscription::check(std::string& error) {
  ipp_t* request = withSubscriptionId(newRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES, uri_), id_);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kSubscriptionAttributes)), nullptr,
                kSubscriptionAttributes);
  ipp_t* answer = exchange_.exchange(request, error);
  if (answer == nullptr) return Events::kNoAnswer;
  Events result = Events::kNone;
  if (ippGetStatusCode(answer) == IPP_STATUS_ERROR_NOT_FOUND) {
    result = Events::kGone;
  } else if (!answerFailed(answer)) {
    std::vector<std::string> events =
        stringsOf(ippFindAttribute(answer, "notify-events", IPP_TAG_KEYWORD), IPP_TAG_KEYWORD);
    bool allEvents = std::all_of(std::begin(kEvents), std::end(kEvents), [&](const char* event) {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
    std::string printer = resourceOf(firstString(answer, "notify-printer-uri"));
    bool method = toBus_ ? firstString(answer, "notify-recipient-uri") == kBusRecipient
                         : firstString(answer, "notify-pull-method") == "ippget";
    bool own = firstString(answer, "notify-subscriber-user-name") == cupsUser() && method &&
               allEvents &&
               (toBus_ || wide_ ? printer.empty() || printer == "/"
                                : printer.empty() || printer == exchange_.resource());
    if (!own) result = Events::kGone;
  }
  ippDelete(answer);
  return result;
}

// Asks from the last event seen, since printers read notify-sequence-numbers two ways: from the
// number on, as CUPS does, or after it; the events already seen are skipped.
PrinterSubscription::Events PrinterSubscription::newEvents(std::string& error) {
  ipp_t* request = newRequest(IPP_OP_GET_NOTIFICATIONS, uri_);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id_);
  if (lastEvent_ > 0) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                  lastEvent_);
  }
  ipp_t* answer = exchange_.exchange(request, error);
  if (answer == nullptr) return Events::kNoAnswer;
  ipp_status_t status = ippGetStatusCode(answer);
  Events result = Events::kNone;
  if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_OK_EVENTS_COMPLETE) {
    result = Events::kGone;
  } else if (answerFailed(answer)) {
    result = Events::kRefused;
  } else {
    // Each event is a group of its own, with its number and the printer it concerns, if any;
    // the printer counts only for an event not seen before.
    bool fresh = false;
    std::string printer;
    for (ipp_attribute_t* a = ippFirstAttribute(answer);; a = ippNextAttribute(answer)) {
      const char* name = a != nullptr ? ippGetName(a) : nullptr;
      if (name == nullptr) {
        if (fresh) noteNamed(printer);
        fresh = false;
        printer.clear();
        if (a == nullptr) break;
        continue;
      }
      if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION) continue;
      std::string_view attribute = name;
      if (attribute == "printer-name") {
        const char* value = ippGetString(a, 0, nullptr);
        printer = value != nullptr ? value : "";
      } else if (attribute == "notify-sequence-number") {
        std::optional<int> number = integerOf(a);
        if (number && *number > lastEvent_) {
          lastEvent_ = *number;
          result = Events::kSome;
          fresh = true;
        }
      }
    }
  }
  ippDelete(answer);
  return result;
}

void PrinterSubscription::renewIfDue() {
  if (id_ == 0 || monotonicNow() < renewalDue()) return;
  ipp_t* request = withSubscriptionId(newRequest(IPP_OP_RENEW_SUBSCRIPTION, uri_), id_);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  std::string error;
  ipp_t* answer = exchange_.exchange(request, error);
  if (answer != nullptr && ippGetStatusCode(answer) == IPP_STATUS_ERROR_NOT_FOUND) {
    id_ = 0;
    lost_ = true;
  }
  if (answer != nullptr) renewedAt_ = monotonicNow();
  ippDelete(answer);
}

void PrinterSubscription::cancel() {
  std::string error;
  ippDelete(exchange_.exchange(
      withSubscriptionId(newRequest(IPP_OP_CANCEL_SUBSCRIPTION, uri_), id_), error));
  id_ = 0;
}

double PrinterSubscription::renewalDue() const {
  return id_ == 0 ? kNever : renewedAt_ + kLeaseSeconds / 2.0;
}

void PrinterSubscription::noteNamed(const std::string& printer) {
  if (!wide_) return;
  if (printer.empty()) {
    unnamed_ = true;
  } else {
    named_.insert(printerKey(printer));
  }
}

std::set<std::string> PrinterSubscription::takeNamed(bool& unnamed) {
  unnamed = unnamed_;
  unnamed_ = false;
  return std::exchange(named_, {});
}
