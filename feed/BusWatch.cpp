// The feed's ear on the system bus: cupsd's signals, which say only that something changed.
#include "BusWatch.h"

#include <poll.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "MonotonicClock.h"

namespace {

constexpr double kMicrosecondsPerSecond = 1e6;
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// cupsd runs its notifiers as its User, lp unless cups-files.conf says otherwise.
constexpr char kNotifierUser[] = "lp";
// The broadcasts of a job queued or started: every dbus:// subscription of the scheduler has an
// event for both, so the feed's notifier sends one too.
constexpr std::string_view kBroadcastsWithEvents[] = {"JobQueuedLocal", "JobStartedLocal"};
// The notifier's events of the scheduler itself, which carry only their text and name no
// printer, so that no rule on a printer's name matches them.
constexpr const char* kSchedulerEvents[] = {"ServerRestarted", "ServerStarted", "ServerStopped",
                                            "ServerAudit"};
// Senders remembered as not cupsd's; a flood from ever new connections starts the list again.
constexpr std::size_t kForgersMax = 256;
// How long the bus is left after a read that brought another user's signals: a flood of them
// is then read in batches, a few wake-ups a second, and a real change among them waits at
// most this much longer.
constexpr double kRestSeconds = 0.01;
constexpr std::size_t kRestAfterMessages = 64;
// After another user's signals, the rules name their senders for this long, from the last such
// signal heard: a flood then never reaches the feed. A connection that may speak for cupsd and
// comes onto the bus meanwhile makes every queue be asked once its rules are in place, since
// what it said before went unheard.
constexpr double kScopedSeconds = 60;
// The most connections heard by name, two rules each, within the 512 rules the system bus lets
// a connection hold; past it, every sender is heard.
constexpr std::size_t kSendersMax = 128;

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// The most queues heard by name, two rules each: the system bus lets a connection hold 512 rules
// unless told otherwise; past it, every signal is heard.
constexpr std::size_t kQueuesMax = 100;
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

// A value in a match rule, quoted as the bus reads it: an apostrophe ends the quotes, is
// escaped, and opens them again.
std::string quoted(const std::string& value) {
  std::string text = "'";
  for (char c : value) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// The rules for cupsd's signals: both interfaces whole, or the broadcasts of the queues (their
// name is the first argument), the notifier's events of the queues (printer-name is the third),
// those of no printer ("" there) and those of the scheduler itself.
std::vector<std::string> matchRules(const std::vector<std::string>& queues) {
  const std::string spooler = std::string("type='signal',interface='") + kSpoolerInterface + "'";
  const std::string notifier = std::string("type='signal',interface='") + kNotifierInterface + "'";
  if (queues.empty() || queues.size() > kQueuesMax) return {spooler, notifier};
  std::vector<std::string> rules;
  for (const std::string& queue : queues) {
    rules.push_back(spooler + ",arg0=" + quoted(queue));
    rules.push_back(notifier + ",arg2=" + quoted(queue));
  }
  rules.push_back(notifier + ",arg2=''");
  for (const char* event : kSchedulerEvents) rules.push_back(notifier + ",member='" + event + "'");
  return rules;
}

// Which printer a signal names, into news: the broadcast's first argument, the notifier's
// printer-name; a signal of no printer marks every queue.
void readPrinter(sd_bus_message* message, bool fromNotifier, BusNews& news) {
  const char* name = nullptr;
  const char* signature = sd_bus_message_get_signature(message, 1);
  // A message that two rule sets match comes to the callback twice, read from its start each
  // time.
  sd_bus_message_rewind(message, 1);
  int result = 0;
  if (signature != nullptr && fromNotifier && std::string_view(signature).rfind("sss", 0) == 0) {
    const char* text = nullptr;
    const char* uri = nullptr;
    result = sd_bus_message_read(message, "sss", &text, &uri, &name);
  } else if (signature != nullptr && !fromNotifier && *signature == 's') {
    result = sd_bus_message_read(message, "s", &name);
  }
  if (result > 0 && name != nullptr && *name != '\0') {
    news.printers.insert(name);
  } else {
    news.unnamed = true;
  }
}

}  // namespace

struct BusCallbacks {
  static int onSignal(sd_bus_message* message, void* watch, sd_bus_error* error);
  static int onMatched(sd_bus_message* reply, void* watch, sd_bus_error* error);
  static int onUser(sd_bus_message* reply, void* watch, sd_bus_error* error);
  static int onNameOwner(sd_bus_message* message, void* watch, sd_bus_error* error);
  static int onListed(sd_bus_message* reply, void* watch, sd_bus_error* error);
  static int onArrival(sd_bus_message* message, void* watch, sd_bus_error* error);
  static int onSenderMatched(sd_bus_message* reply, void* watch, sd_bus_error* error);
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
  if (!addRules(rules_, error)) {
    close();
    return false;
  }
  return true;
}

bool BusWatch::addRules(RuleSet& rules, std::string& error) {
  for (const std::string& rule : matchRules(queues_)) {
    sd_bus_slot* slot = nullptr;
    int result = sd_bus_add_match_async(bus_, &slot, rule.c_str(), BusCallbacks::onSignal,
                                        BusCallbacks::onMatched, this);
    if (result < 0) {
      error = errorText(result);
      dropRules(rules);
      return false;
    }
    rules.slots.push_back(slot);
  }
  return true;
}

void BusWatch::dropRules(RuleSet& rules) {
  finished_.insert(finished_.end(), rules.slots.begin(), rules.slots.end());
  rules = RuleSet();
}

void BusWatch::setQueues(std::vector<std::string> queues) {
  std::sort(queues.begin(), queues.end());
  queues.erase(std::unique(queues.begin(), queues.end()), queues.end());
  if (queues == queues_) return;
  // Fewer queues miss nothing while the bus takes their rules; another queue may have changed
  // unheard.
  const bool fewer = !queues.empty() &&
                     (queues_.empty() ||
                      std::includes(queues_.begin(), queues_.end(), queues.begin(), queues.end()));
  queues_ = std::move(queues);
  // Rules that name their senders hear every queue already.
  if (bus_ == nullptr || scoped_) return;
  std::string error;
  dropRules(nextRules_);
  // Rules not yet taken are asked again in full; those in place hear on until the new ones are.
  RuleSet& into = rules_.complete() ? nextRules_ : rules_;
  if (&into == &rules_) dropRules(rules_);
  into.widen = &into == &rules_ || !fewer;
  if (!addRules(into, error)) failure_ = error;
}

void BusWatch::close() {
  // The queues' rules go with the connection, and are not asked for again.
  scoped_ = false;
  unscope();
  tooManySenders_ = false;
  for (auto& [sender, question] : unconfirmed_) sd_bus_slot_unref(question.question);
  for (auto& [sender, slot] : notifiers_) sd_bus_slot_unref(slot);
  dropRules(rules_);
  dropRules(nextRules_);
  for (sd_bus_slot* slot : finished_) sd_bus_slot_unref(slot);
  unconfirmed_.clear();
  notifiers_.clear();
  finished_.clear();
  trusted_.clear();
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  news_ = BusNews();
  forgedHeard_ = false;
  unvettedHeard_ = false;
  restingUntil_ = 0;
}

int BusWatch::fd() const {
  return bus_ != nullptr && restingUntil_ == 0 ? sd_bus_get_fd(bus_) : -1;
}

int BusWatch::events() const {
  int events = bus_ != nullptr ? sd_bus_get_events(bus_) : 0;
  return events > 0 ? events : POLLIN;
}

double BusWatch::deadline() const {
  std::uint64_t usec = UINT64_MAX;
  double due = std::numeric_limits<double>::infinity();
  if (bus_ != nullptr && sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
    due = static_cast<double>(usec) / kMicrosecondsPerSecond;
  }
  if (scopedUntil_ != 0) due = std::min(due, scopedUntil_);
  // While the bus rests, nothing of sd-bus's own (a message it has read but not handled, a
  // reply's timeout seconds away) makes the source due before the rest's end.
  return restingUntil_ != 0 ? restingUntil_ : due;
}

bool BusWatch::trustedUser(uid_t uid) const {
  if (uid == 0 || uid == geteuid()) return true;
  const passwd* notifier = getpwnam(kNotifierUser);
  return notifier != nullptr && notifier->pw_uid == uid;
}

// What a signal says is read no further than which printer it names: whatever it says, it
// only makes the feed ask the scheduler. A sender known to be another user's costs one lookup.
int BusCallbacks::onSignal(sd_bus_message* message, void* watch, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(message);
  const char* interface = sd_bus_message_get_interface(message);
  if (sender == nullptr || interface == nullptr) return 0;
  auto* self = static_cast<BusWatch*>(watch);
  auto known = self->trusted_.find(std::string_view(sender));
  if (known != self->trusted_.end() && !known->second) {
    self->forgedHeard_ = true;
    return 0;
  }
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
  readPrinter(message, fromNotifier, news);
  if (known != self->trusted_.end()) {
    merge(self->news_, news);
    if (fromNotifier) self->watchNotifier(known->first);
    return 0;
  }
  // The signal counts once the bus's answer says whose it is. More signals from a sender the
  // bus has yet to say whose it is are read in batches too, as the start of a flood is on a
  // loaded machine, where the answer takes a while.
  const std::string name = sender;
  if (self->unconfirmed_.count(name) != 0) self->unvettedHeard_ = true;
  if (BusWatch::Unconfirmed* asking = self->askWhose(name)) merge(asking->news, news);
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

void BusWatch::confirmed(const std::string& asked, bool trusted) {
  // The name outlives the question it may belong to.
  const std::string sender = asked;
  auto question = unconfirmed_.find(sender);
  if (question == unconfirmed_.end()) return;
  listedUnvetted_.erase(sender);
  const bool arrived = arriving_.erase(sender) != 0;
  if (trusted) hearSender(sender, arrived);
  if (trusted) {
    merge(news_, question->second.news);
    if (question->second.news.notified) watchNotifier(sender);
  } else {
    forgedHeard_ = true;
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
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), BusCallbacks::onNameOwner, nullptr, this) >=
      0) {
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
  sd_bus_slot* slot = sd_bus_get_current_slot(self->bus_);
  auto taken = [slot](const BusWatch::RuleSet& rules) {
    return std::find(rules.slots.begin(), rules.slots.end(), slot) != rules.slots.end();
  };
  if (taken(self->nextRules_) && ++self->nextRules_.matched == self->nextRules_.slots.size()) {
    self->dropRules(self->rules_);
    std::swap(self->rules_, self->nextRules_);
    if (!self->rules_.widen) return 0;
  } else if (!taken(self->rules_) || ++self->rules_.matched != self->rules_.slots.size()) {
    return 0;
  }
  // Anything that changed before the rules were in place went unheard, of any queue.
  self->news_.changed = true;
  self->news_.unnamed = true;
  return 0;
}

BusNews BusWatch::process(std::string& error) {
  if (bus_ == nullptr) return BusNews();
  int result = 0;
  std::size_t handled = 0;
  while ((result = sd_bus_process(bus_, nullptr)) > 0 && failure_.empty()) ++handled;
  for (sd_bus_slot* slot : finished_) sd_bus_slot_unref(slot);
  finished_.clear();
  if (failure_.empty() && result < 0) failure_ = errorText(result);
  if (failure_.empty() && !sd_bus_is_open(bus_)) failure_ = "the bus closed the connection";
  const double now = monotonicNow();
  if (failure_.empty()) {
    if (forgedHeard_ && scopedUntil_ == 0 && !tooManySenders_) {
      scope(now);
    } else if (forgedHeard_ && scopedUntil_ != 0) {
      scopedUntil_ = now + kScopedSeconds;
    }
    const bool sendersHeard = std::all_of(senders_.begin(), senders_.end(), [](const auto& sender) {
      return sender.second.matched == sender.second.slots.size();
    });
    // The queues' rules go once every connection listed has been vetted and those that may
    // speak for cupsd are heard by rules of their own.
    if (scopedUntil_ != 0 && !scoped_ && listed_ && listedUnvetted_.empty() && sendersHeard) {
      dropRules(rules_);
      dropRules(nextRules_);
      scoped_ = true;
    }
    if (scopedUntil_ != 0 && now >= scopedUntil_) unscope();
  }
  // A read of many messages at once, whoever sent them (a flood not yet known for one, while
  // its senders are vetted), rests the bus as another user's signals do.
  restingUntil_ =
      forgedHeard_ || unvettedHeard_ || handled >= kRestAfterMessages ? now + kRestSeconds : 0;
  forgedHeard_ = false;
  unvettedHeard_ = false;
  BusNews news = std::move(news_);
  news_ = BusNews();
  if (!failure_.empty()) {
    error = failure_;
    failure_.clear();
    close();
    return BusNews();
  }
  return news;
}

void BusWatch::vet(const std::string& sender, bool arrived) {
  auto known = trusted_.find(sender);
  if (known != trusted_.end()) {
    if (known->second) hearSender(sender, arrived);
    return;
  }
  if (arrived) arriving_.insert(sender);
  askWhose(sender);
}

BusWatch::Unconfirmed* BusWatch::askWhose(const std::string& sender) {
  auto [asking, first] = unconfirmed_.try_emplace(sender);
  if (!first) return &asking->second;
  // Asked without waiting, as everything on the bus is.
  if (sd_bus_call_method_async(bus_, &asking->second.question, kBusName, kBusPath, kBusName,
                               "GetConnectionUnixUser", BusCallbacks::onUser, this, "s",
                               sender.c_str()) >= 0) {
    return &asking->second;
  }
  unconfirmed_.erase(asking);
  arriving_.erase(sender);
  listedUnvetted_.erase(sender);
  return nullptr;
}

void BusWatch::scope(double now) {
  scopedUntil_ = now + kScopedSeconds;
  // Every name that comes or goes is heard before the list is asked for, so that none that
  // comes between the two is missed.
  const std::string rule = std::string("type='signal',sender='") + kBusName + "',path='" +
                           kBusPath + "',interface='" + kBusName + "',member='NameOwnerChanged'";
  if (sd_bus_add_match_async(bus_, &arrivals_, rule.c_str(), BusCallbacks::onArrival, nullptr,
                             this) < 0 ||
      sd_bus_call_method_async(bus_, &listing_, kBusName, kBusPath, kBusName, "ListNames",
                               BusCallbacks::onListed, this, "") < 0) {
    tooManySenders_ = true;
    unscope();
  }
}

void BusWatch::unscope() {
  for (auto& [sender, rules] : senders_) {
    finished_.insert(finished_.end(), rules.slots.begin(), rules.slots.end());
  }
  senders_.clear();
  for (sd_bus_slot** slot : {&arrivals_, &listing_}) {
    if (*slot != nullptr) finished_.push_back(*slot);
    *slot = nullptr;
  }
  arriving_.clear();
  listedUnvetted_.clear();
  const bool wasScoped = scoped_;
  scoped_ = false;
  listed_ = false;
  scopedUntil_ = 0;
  // The queues' rules again, whose arrival asks every queue, as after connecting.
  std::string error;
  if (wasScoped && bus_ != nullptr && !addRules(rules_, error)) failure_ = error;
}

void BusWatch::hearSender(const std::string& sender, bool arrived) {
  if (scopedUntil_ == 0 || senders_.count(sender) != 0) return;
  if (senders_.size() >= kSendersMax) {
    tooManySenders_ = true;
    unscope();
    return;
  }
  SenderRules& rules = senders_[sender];
  rules.arrived = arrived;
  for (const char* interface : {kSpoolerInterface, kNotifierInterface}) {
    const std::string rule =
        "type='signal',sender=" + quoted(sender) + ",interface='" + interface + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), BusCallbacks::onSignal,
                               BusCallbacks::onSenderMatched, this) < 0) {
      tooManySenders_ = true;
      unscope();
      return;
    }
    rules.slots.push_back(slot);
  }
}

void BusWatch::forgetSender(const std::string& sender) {
  auto rules = senders_.find(sender);
  if (rules == senders_.end()) return;
  finished_.insert(finished_.end(), rules->second.slots.begin(), rules->second.slots.end());
  senders_.erase(rules);
}

int BusCallbacks::onListed(sd_bus_message* reply, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  self->finished_.push_back(self->listing_);
  self->listing_ = nullptr;
  if (sd_bus_message_is_method_error(reply, nullptr) ||
      sd_bus_message_enter_container(reply, 'a', "s") < 0) {
    self->tooManySenders_ = true;
    self->unscope();
    return 0;
  }
  const char* name = nullptr;
  std::vector<std::string> connections;
  while (sd_bus_message_read(reply, "s", &name) > 0) {
    // A connection's own name begins with a colon; the others are names it took.
    if (name != nullptr && name[0] == ':') connections.emplace_back(name);
  }
  for (const std::string& connection : connections) {
    if (self->trusted_.count(connection) == 0) self->listedUnvetted_.insert(connection);
    self->vet(connection, false);
    if (self->scopedUntil_ == 0) return 0;
  }
  self->listed_ = true;
  return 0;
}

int BusCallbacks::onArrival(sd_bus_message* message, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr ||
      name[0] != ':' || before == nullptr || after == nullptr) {
    return 0;
  }
  if (*before == '\0' && *after != '\0') {
    self->vet(name, true);
  } else if (*after == '\0') {
    self->forgetSender(name);
    self->arriving_.erase(name);
    self->listedUnvetted_.erase(name);
  }
  return 0;
}

int BusCallbacks::onSenderMatched(sd_bus_message* reply, void* watch, sd_bus_error*) {
  auto* self = static_cast<BusWatch*>(watch);
  sd_bus_slot* slot = sd_bus_get_current_slot(self->bus_);
  for (auto& [sender, rules] : self->senders_) {
    if (std::find(rules.slots.begin(), rules.slots.end(), slot) == rules.slots.end()) continue;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      // The bus holds no more rules for the feed: every sender is heard again.
      self->tooManySenders_ = true;
      self->unscope();
      return 0;
    }
    // Heard by the queues' rules until they went, a connection said nothing unheard before.
    if (++rules.matched == rules.slots.size() && rules.arrived && self->scoped_) {
      self->news_.changed = true;
      self->news_.unnamed = true;
    }
    return 0;
  }
  return 0;
}
