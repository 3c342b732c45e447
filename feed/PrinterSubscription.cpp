// A subscription held by the feed, which decides for itself: taken, kept, renewed, given up for
// polling, and why.
#include "PrinterSubscription.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "IppReading.h"
#include "MonotonicClock.h"

namespace {

constexpr const char* kSubscriptionAttributes[] = {"notify-subscriber-user-name",
                                                   "notify-pull-method", "notify-recipient-uri",
                                                   "notify-events", "notify-printer-uri"};
// cupsd's dbus notifier sends a subscription's events to the system bus.
constexpr char kBusRecipient[] = "dbus://";
// A subscription lasts this long unless renewed, so one left by a feed that was killed soon goes.
constexpr int kLeaseSeconds = 120;
constexpr const char* kEvents[] = {
    "printer-state-changed", "printer-config-changed", "printer-media-changed", "job-created",
    "job-completed",         "job-state-changed",      "job-progress"};
// A scheduler that refused the feed a dbus:// subscription, as at its limit, is asked for one
// again this often.
constexpr double kSubscribeAgainSeconds = 5;

// The path of a URI, such as /printers/office, or nothing when it is not one.
std::string resourceOf(const std::string& uri) {
  std::optional<UriParts> parts = separateUri(uri);
  return parts ? parts->resource : std::string();
}

IppMessage withSubscriptionId(IppMessage request, int id) {
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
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

PrinterSubscription::PrinterSubscription(PrinterExchange& exchange, std::string uri,
                                         bool wholeScheduler)
    : exchange_(exchange), uri_(std::move(uri)), wholeScheduler_(wholeScheduler) {}

bool PrinterSubscription::keep(Delivery wanted, std::string& error) {
  // On a new connection the server may be a new one, so the subscription is looked at again.
  if (exchange_.takeNewConnection() && id_ != 0 && !check(error)) return false;
  // Renewed before anything else, so that a subscription the server no longer keeps is
  // replaced on this same pass.
  if (!renewIfDue(error)) return false;
  // One subscription at a time: the one delivered otherwise goes before the new one is taken.
  if (id_ != 0 && delivery_ != wanted) {
    cancel();
    untold_ = true;
  }
  // A server that refused one delivery may give the other; one at its limit may have room
  // again a while later.
  if (refused_ &&
      (refusedFor_ != wanted ||
       (wanted == Delivery::kBus && monotonicNow() - refusedAt_ >= kSubscribeAgainSeconds))) {
    refused_ = false;
  }
  // Taken before anything is asked, so that no change falls between the two.
  return id_ != 0 || refused_ || subscribe(wanted, error);
}

// A printer that answers without a subscription, whatever the reason, is asked for everything
// on every pass instead. The scheduler's subscription is of the whole scheduler: CUPS sends a
// queue's events only for jobs it has started, so a pending job cancelled would go untold.
bool PrinterSubscription::subscribe(Delivery delivery, std::string& error) {
  IppMessage request =
      newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS,
                 wholeScheduler_ || delivery == Delivery::kBus ? schedulerUri() : uri_);
  if (delivery == Delivery::kBus) {
    ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr,
                 kBusRecipient);
  } else {
    ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method",
                 nullptr, "ippget");
  }
  ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(kEvents)), nullptr, kEvents);
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  IppMessage answer = exchange_.exchange(std::move(request), error);
  if (!answer) return false;
  ipp_attribute_t* id =
      answerFailed(answer.get())
          ? nullptr
          : ippFindAttribute(answer.get(), "notify-subscription-id", IPP_TAG_INTEGER);
  if (id == nullptr) {
    refused_ = true;
    refusedFor_ = delivery;
    refusal_ = statusMessage(answer.get());
    refusedAt_ = monotonicNow();
    return true;
  }
  id_ = ippGetInteger(id, 0);
  delivery_ = delivery;
  // What changed before the subscription went untold, at any queue.
  untold_ = true;
  unnamed_ = true;
  lastEvent_ = 0;
  renewedAt_ = monotonicNow();
  return true;
}

// A scheduler that started again may have lost the subscription, or given its number to another
// client: it is the feed's own while its user, method, printer and events are the feed's. CUPS
// names more events than were asked for, as it widens printer-state-changed to the ways a
// printer's state changes.
bool PrinterSubscription::check(std::string& error) {
  IppMessage request =
      withSubscriptionId(newRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES, uri_), id_);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kSubscriptionAttributes)), nullptr,
                kSubscriptionAttributes);
  IppMessage answer = exchange_.exchange(std::move(request), error);
  if (!answer) return false;
  bool own = false;
  if (!answerFailed(answer.get())) {
    std::vector<std::string> events = stringsOf(
        ippFindAttribute(answer.get(), "notify-events", IPP_TAG_KEYWORD), IPP_TAG_KEYWORD);
    bool allEvents = std::all_of(std::begin(kEvents), std::end(kEvents), [&](const char* event) {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
    std::string printer = resourceOf(firstString(answer.get(), "notify-printer-uri"));
    bool method = delivery_ == Delivery::kBus
                      ? firstString(answer.get(), "notify-recipient-uri") == kBusRecipient
                      : firstString(answer.get(), "notify-pull-method") == "ippget";
    bool scheduler = wholeScheduler_ || delivery_ == Delivery::kBus;
    own = firstString(answer.get(), "notify-subscriber-user-name") == cupsUser() && method &&
          allEvents && (printer.empty() || printer == (scheduler ? "/" : exchange_.resource()));
  }
  // Any other error leaves the subscription as it was, for the next pass to look at.
  if (!own && (ippGetStatusCode(answer.get()) == IPP_STATUS_ERROR_NOT_FOUND ||
               !answerFailed(answer.get()))) {
    lose();
  }
  return true;
}

bool PrinterSubscription::renewIfDue(std::string& error) {
  if (id_ == 0 || monotonicNow() < renewedAt_ + kLeaseSeconds / 2.0) return true;
  IppMessage request = withSubscriptionId(newRequest(IPP_OP_RENEW_SUBSCRIPTION, uri_), id_);
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kLeaseSeconds);
  IppMessage answer = exchange_.exchange(std::move(request), error);
  if (!answer) return false;
  renewedAt_ = monotonicNow();
  if (ippGetStatusCode(answer.get()) == IPP_STATUS_ERROR_NOT_FOUND) lose();
  return true;
}

void PrinterSubscription::lose() {
  id_ = 0;
  lost_ = true;
  untold_ = true;
}

// Asks from the last event seen, since printers read notify-sequence-numbers two ways: from the
// number on, as CUPS does, or after it; the events already seen are skipped.
PrinterSubscription::Events PrinterSubscription::pull(std::string& error) {
  if (!holds(Delivery::kPull)) return Events::kNone;
  IppMessage request = newRequest(IPP_OP_GET_NOTIFICATIONS, uri_);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id_);
  if (lastEvent_ > 0) {
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                  lastEvent_);
  }
  IppMessage answer = exchange_.exchange(std::move(request), error);
  if (!answer) return Events::kNoAnswer;
  ipp_status_t status = ippGetStatusCode(answer.get());
  if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_OK_EVENTS_COMPLETE) {
    // Gone at the server: another is taken on the next pass.
    id_ = 0;
    untold_ = true;
    return Events::kNone;
  }
  if (answerFailed(answer.get())) {
    // A subscription the printer will not give events for is no use: it goes, and the printer
    // is polled.
    cancel();
    refused_ = true;
    refusedFor_ = Delivery::kPull;
    refusedAt_ = monotonicNow();
    untold_ = true;
    return Events::kNone;
  }
  // Each event is a group of its own, with its number and the printer it concerns, if any; the
  // printer counts only for an event not seen before.
  Events result = Events::kNone;
  bool fresh = false;
  std::string printer;
  for (ipp_attribute_t* a = ippFirstAttribute(answer.get());; a = ippNextAttribute(answer.get())) {
    const char* name = a != nullptr ? ippGetName(a) : nullptr;
    if (name == nullptr) {
      // Only the scheduler's events are told apart by the queue they name.
      if (fresh && wholeScheduler_ && printer.empty()) unnamed_ = true;
      if (fresh && wholeScheduler_ && !printer.empty()) named_.insert(printerKey(printer));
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
  return result;
}

void PrinterSubscription::cancel() {
  if (id_ == 0) return;
  std::string error;
  exchange_.exchange(withSubscriptionId(newRequest(IPP_OP_CANCEL_SUBSCRIPTION, uri_), id_), error);
  id_ = 0;
}

std::string PrinterSubscription::busRefusal() const {
  if (!refused_ || refusedFor_ != Delivery::kBus) return "";
  return refusal_.empty() ? "no reason given" : refusal_;
}

bool PrinterSubscription::takeLost() { return std::exchange(lost_, false); }

bool PrinterSubscription::takeUntold() { return std::exchange(untold_, false); }

void PrinterSubscription::unanswered() {
  if (refused_ && refusedFor_ == Delivery::kPull) refused_ = false;
}

double PrinterSubscription::dueAt() const {
  if (id_ != 0) return renewedAt_ + kLeaseSeconds / 2.0;
  if (refused_ && refusedFor_ == Delivery::kBus) return refusedAt_ + kSubscribeAgainSeconds;
  return kNever;
}

std::set<std::string> PrinterSubscription::takeNamed(bool& unnamed) {
  unnamed = std::exchange(unnamed_, false);
  return std::exchange(named_, {});
}
