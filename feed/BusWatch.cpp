// The feed's ear on the system bus: cupsd's signals, which say only that something changed.
#include "BusWatch.h"

#include <poll.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr double kMicrosecondsPerSecond = 1e6;
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// cupsd runs its notifiers as its User, lp unless cups-files.conf says otherwise.
constexpr char kNotifierUser[] = "lp";
// The broadcasts of a job queued or started: every dbus:// subscription of the scheduler has an
// event for both, so the feed's notifier sends one too.
constexpr std::string_view kBroadcastsWithEvents[] = {"JobQueuedLocal", "JobStartedLocal"};
// Senders remembered as not cupsd's; a flood from ever new connections starts the list again.
constexpr std::size_t kForgersMax = 256;

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// The most printers one look keeps by name; past it, the look concerns every queue.
constexpr std::size_t kNamedMax = 256;

void merge(BusNews& into, const BusNews& news) {
  into.changed = into.changed || news.changed;
  into.broadcast = into.broadcast || news.broadcast;
  into.notified = into.notified || news.notified;
  into.notifierGone = into.notifierGone || news.notifierGone;
  into.unnamed = into.unnamed || news.unnamed;
  if (!into.unnamed) into.printers.insert(news.printers.begin(), news.printers.end());
  if (into.unnamed || into.printers.size() > kNamedMax) {
    into.unnamed = true;
    into.printers.clear();
  }
}

// The printer a signal of cupsd names: the broadcast's first value, or the notifier's third
// (after the event's text and the printer's URI); empty for none, as for the server's events.
std::string printerNamed(sd_bus_message* message, bool fromNotifier) {
  const char* signature = sd_bus_message_get_signature(message, 1);
  const char* values[3] = {};
  bool read = false;
  if (signature == nullptr) return "";
  if (fromNotifier && std::string_view(signature).rfind("sss", 0) == 0) {
    read = sd_bus_message_read(message, "sss", &values[0], &values[1], &values[2]) > 0;
  } else if (!fromNotifier && *signature == 's') {
    read = sd_bus_message_read(message, "s", &values[2]) > 0;
  }
  return read && values[2] != nullptr ? values[2] : "";
}

}  // namespace

struct BusCallbacks {
  static int onSignal(sd_bus_message* message, void* watch, sd_bus_error* error);
  static int onMatched(sd_bus_message* reply, void* watch, sd_bus_error* error);
  static int onUser(sd_bus_message* reply, void* watch, sd_bus_error* error);
  static int onNameOwner(sd_bus_message* message, void* watch, sd_bus_error* error);
};

BusWatch::~BusWatch() { close(); }

bool BusWatch::open(std::string& error) {
  close();
  // Connecting to the socket is all that happens here; the bus's greeting and its answers to
  // the match rules come through process, so the loop never waits for the bus.
  int result = sd_bus_open_system(&bus_);
  if (result < 0) {
    bus_ = nullptr;
    error = errorText(result);
    return false;
  }
  for (const char* interface : {kSpoolerInterface, kNotifierInterface}) {
    result = sd_bus_match_signal_async(bus_, nullptr, nullptr, nullptr, interface, nullptr,
                                       BusCallbacks::onSignal, BusCallbacks::onMatched, this);
    if (result < 0) {
      error = errorText(result);
      close();
      return false;
    }
  }
  return true;
}

void BusWatch::close() {
  for (auto& [sender, question] : unconfirmed_) sd_bus_slot_unref(question.question);
  for (auto& [sender, slot] : notifiers_) sd_bus_slot_unref(slot);
  for (sd_bus_slot* slot : finished_) sd_bus_slot_unref(slot);
  unconfirmed_.clear();
  notifiers_.clear();
  finished_.clear();
  trusted_.clear();
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  matched_ = 0;
  news_ = BusNews();
}

int BusWatch::fd() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }

int BusWatch::events() const {
  int events = bus_ != nullptr ? sd_bus_get_events(bus_) : 0;
  return events > 0 ? events : POLLIN;
}

double BusWatch::deadline() const {
  std::uint64_t usec = UINT64_MAX;
  if (bus_ == nullptr || sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(usec) / kMicrosecondsPerSecond;
}

bool BusWatch::trustedUser(uid_t uid) const {
  if (uid == 0 || uid == geteuid()) return true;
  const passwd* notifier = getpwnam(kNotifierUser);
  return notifier != nullptr && notifier->pw_uid == uid;
}

// Of what a signal says, only the printer it names is read, besides who sent it and which it
// is: whatever it says, it only makes the feed ask the scheduler about that printer.
int BusCallbacks::onSignal(sd_bus_message* message, void* watch, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(message);
  const char* interface = sd_bus_message_get_interface(message);
  if (sender == nullptr || interface == nullptr) return 0;
  auto* self = static_cast<BusWatch*>(watch);
  const bool fromNotifier = std::string_view(interface) == kNotifierInterface;
  bool broadcast = false;
  const char* member = sd_bus_message_get_member(message);
  for (std::string_view name : kBroadcastsWithEvents) {
    broadcast = broadcast || (!fromNotifier && member != nullptr && name == member);
  }
  BusNews news;
  news.changed = true;
  news.broadcast = broadcast;
  news.notified = fromNotifier;
  std::string printer = printerNamed(message, fromNotifier);
  if (printer.empty()) {
    news.unnamed = true;
  } else {
    news.printers.insert(std::move(printer));
  }
  std::string name = sender;
  auto known = self->trusted_.find(name);
  if (known != self->trusted_.end()) {
    if (known->second) merge(self->news_, news);
    if (known->second && fromNotifier) self->watchNotifier(name);
    return 0;
  }
  auto [asking, first] = self->unconfirmed_.try_emplace(name);
  merge(asking->second.news, news);
  if (!first) return 0;
  // Asked without waiting, as everything on the bus is; the signal counts once the answer says
  // whose it is.
  int result = sd_bus_call_method_async(self->bus_, &asking->second.question, kBusName, kBusPath,
                                        kBusName, "GetConnectionUnixUser", BusCallbacks::onUser,
                                        self, "s", name.c_str());
  if (result < 0) self->unconfirmed_.erase(asking);
  return 0;
}

int BusCallbacks::onUser(sd_bus_message* reply, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  sd_bus_slot* slot = sd_bus_get_current_slot(self->bus_);
  for (auto& [sender, question] : self->unconfirmed_) {
    if (question.question != slot) continue;
    std::uint32_t uid = 0;
    // A sender gone before the bus answered sent nothing that counts.
    bool trusted = !sd_bus_message_is_method_error(reply, nullptr) &&
                   sd_bus_message_read(reply, "u", &uid) > 0 &&
                   self->trustedUser(static_cast<uid_t>(uid));
    self->confirmed(sender, trusted);
    break;
  }
  return 0;
}

void BusWatch::confirmed(const std::string& sender, bool trusted) {
  auto question = unconfirmed_.find(sender);
  if (question == unconfirmed_.end()) return;
  if (trusted) {
    merge(news_, question->second.news);
    if (question->second.news.notified) watchNotifier(sender);
  }
  if (!trusted && trusted_.size() >= kForgersMax) {
    for (auto known = trusted_.begin(); known != trusted_.end();) {
      known = known->second ? std::next(known) : trusted_.erase(known);
    }
  }
  trusted_[sender] = trusted;
  // The question's slot goes once sd-bus is done with its answer.
  finished_.push_back(question->second.question);
  unconfirmed_.erase(question);
}

void BusWatch::watchNotifier(const std::string& sender) {
  if (notifiers_.count(sender) != 0) return;
  std::string rule = std::string("type='signal',sender='") + kBusName + "',path='" + kBusPath +
                     "',interface='" + kBusName + "',member='NameOwnerChanged',arg0='" + sender +
                     "'";
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), BusCallbacks::onNameOwner, nullptr,
                             this) >= 0) {
    notifiers_[sender] = slot;
  }
}

// A notifier leaves the bus when cupsd ends its subscription, for whatever reason.
int BusCallbacks::onNameOwner(sd_bus_message* message, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || after == nullptr ||
      *after != '\0') {
    return 0;
  }
  auto notifier = self->notifiers_.find(name);
  if (notifier == self->notifiers_.end()) return 0;
  self->news_.notifierGone = true;
  self->finished_.push_back(notifier->second);
  self->notifiers_.erase(notifier);
  self->trusted_.erase(name);
  return 0;
}

int BusCallbacks::onMatched(sd_bus_message* reply, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* refused = sd_bus_message_get_error(reply);
    self->failure_ = std::string("the bus refused to match cupsd's signals: ") +
                     (refused != nullptr && refused->message ? refused->message : "no reason");
    return 0;
  }
  // Anything that changed before the rules were in place went unheard, at any queue.
  if (++self->matched_ == BusWatch::kMatches) self->news_.changed = self->news_.unnamed = true;
  return 0;
}

BusNews BusWatch::process(std::string& error) {
  if (bus_ == nullptr) return BusNews();
  int result = 0;
  while ((result = sd_bus_process(bus_, nullptr)) > 0 && failure_.empty()) {
  }
  for (sd_bus_slot* slot : finished_) sd_bus_slot_unref(slot);
  finished_.clear();
  if (failure_.empty() && result < 0) failure_ = errorText(result);
  if (failure_.empty() && !sd_bus_is_open(bus_)) failure_ = "the bus closed the connection";
  BusNews news = news_;
  news_ = BusNews();
  if (!failure_.empty()) {
    error = failure_;
    failure_.clear();
    close();
    return BusNews();
  }
  return news;
}
