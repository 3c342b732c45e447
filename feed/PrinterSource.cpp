// The printer the feed follows, a CUPS queue or an IPP printer, as a source of the loop: asked when
// due, shown when answered.
#include "PrinterSource.h"

#include <algorithm>
#include <cstdio>

#include "BusWatch.h"
#include "MonotonicClock.h"
#include "QueueDevice.h"
#include "SnmpPrinter.h"

namespace {

// After failures in a row the feed asks at most this seldom; a scheduler that is back is seen
// within it.
constexpr double kSlowestRetrySeconds = 1.5;
// cupsd's notifier sends the subscription's event milliseconds after the broadcast, once it has
// started and met the bus; one that has not come in this long is not coming.
constexpr double kEventWaitSeconds = 2;
// A queue of a room that the lead's events tell of its changes is asked for its whole state this
// often even so, as a lone queue is, spread over the room by when each was last asked.
constexpr double kRoomFullAskSeconds = 30;

// The queue's name as signals name it, without the instance that lp takes after a slash.
std::string queueKey(const std::string& printer) {
  return isPrinterUri(printer) ? std::string() : printerKey(printer.substr(0, printer.find('/')));
}

// The time to the next question: the interval, or longer after failures in a row, so that a
// printer that is away is asked less often, but never so seldom that its return goes unseen.
double nextWait(double interval, int failures) {
  double wait = interval;
  for (int i = 1; i < failures && wait < kSlowestRetrySeconds; ++i) wait *= 2;
  return std::max(interval, std::min(wait, kSlowestRetrySeconds));
}

}  // namespace

PrinterSource::PrinterSource(const std::string& printer, std::string shownName, double interval,
                             const volatile std::sig_atomic_t* stop, const sigset_t& open,
                             StatusKeeper& keeper)
    : shownName_(std::move(shownName)),
      toldName_(shownName_),
      key_(queueKey(printer)),
      interval_(interval),
      stop_(stop),
      open_(open),
      keeper_(keeper),
      query_(printer, stop),
      pace_(interval) {}

PrinterSource::PrinterSource(const std::string& printer, std::string shownName,
                             PrinterSource& lead, StatusKeeper& keeper)
    : shownName_(std::move(shownName)),
      toldName_(shownName_),
      key_(queueKey(printer)),
      interval_(lead.interval_),
      stop_(lead.stop_),
      open_(lead.open_),
      keeper_(keeper),
      query_(printer, lead.query_.exchange()),
      pace_(lead.interval_),
      lead_(&lead) {
  lead.room_.push_back(this);
}

bool PrinterSource::busTells() const {
  const PrinterSource& lead = *lead_;
  return lead.bus_ != nullptr && lead.bus_->listening() && lead.query_.subscribedToBus() &&
         !lead.silent_;
}

bool PrinterSource::eventsTell() const { return lead_ != this && lead_->query_.pollsEvents(); }

bool PrinterSource::settled() const {
  return answering_ && !keeper_.failing() && !hasCurrentJob(jobs_);
}

bool PrinterSource::told() const { return busTells() && settled(); }

double PrinterSource::untoldWait() const {
  return eventsTell() && settled() ? kRoomFullAskSeconds : nextWait(interval_, failures_);
}

// A queue hears every signal or event that names it, or names none; a class hears them all,
// since its printers' changes are its own.
bool PrinterSource::concerned(const std::set<std::string>& keys, bool unnamed) const {
  return unnamed || key_.empty() || !printer_.members.empty() || keys.count(key_) != 0;
}

void PrinterSource::tellRoom(const std::set<std::string>& named, bool unnamed, double now,
                             bool self) {
  std::set<std::string> keys;
  for (const std::string& name : named) keys.insert(printerKey(name));
  if (self && concerned(keys, unnamed)) signalled(now);
  for (PrinterSource* queue : room_) {
    if (queue->concerned(keys, unnamed)) queue->signalled(now);
  }
}

std::vector<std::string> PrinterSource::takeNamesOnTheBus() {
  namesChanged_ = false;
  std::vector<std::string> names;
  std::vector<const PrinterSource*> queues = {this};
  queues.insert(queues.end(), room_.begin(), room_.end());
  for (const PrinterSource* queue : queues) {
    if (queue->printer_.name.empty()) return {};
    names.insert(names.end(), queue->printer_.memberNames.begin(),
                 queue->printer_.memberNames.end());
    names.push_back(queue->printer_.name);
  }
  return names;
}

void PrinterSource::heard(const BusNews& news, double now) {
  if (news.changed) tellRoom(news.printers, news.unnamed, now, true);
  if (news.notified) {
    eventAwaited_ = kNever;
    silent_ = false;
  } else if (news.broadcast && query_.subscribedToBus() && eventAwaited_ == kNever) {
    eventAwaited_ = now;
  }
  if (news.notifierGone) checkSubscription(now);
}

void PrinterSource::checkSubscription(double now) {
  query_.checkSoon();
  pace_.signalled(now);
}

double PrinterSource::dueAt() const {
  return std::min({pace_.due(), told() ? kNever : askedAt_ + untoldWait(),
                   eventAwaited_ + kEventWaitSeconds});
}

void PrinterSource::wake(double now) {
  if (now >= eventAwaited_ + kEventWaitSeconds) {
    eventAwaited_ = kNever;
    silent_ = true;
  }
  ask();
}

bool PrinterSource::ask() {
  bool answered = question();
  // A question cut short by a stop signal says nothing of the printer.
  if (*stop_ == 0) show();
  return answered;
}

bool PrinterSource::question() {
  std::string error;
  query_.setTold(bus_ != nullptr && bus_->connected());
  // Stop signals come in only while the feed waits for the printer, never while it writes.
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, &open_, &waiting);
  const std::string name = printer_.name;
  const std::vector<std::string> memberNames = printer_.memberNames;
  bool answered = query_.ask(printer_, jobs_, error);
  sigprocmask(SIG_SETMASK, &waiting, nullptr);
  // The bus hears the room by the names the scheduler gives its queues.
  if (printer_.name != name || printer_.memberNames != memberNames) lead_->namesChanged_ = true;
  askedAt_ = monotonicNow();
  pace_.asked(askedAt_);
  if (*stop_ != 0) return false;
  // The lead's events tell the room's other queues of their changes; its own are asked.
  bool unnamed = false;
  std::set<std::string> named = query_.takeNamed(unnamed);
  if (unnamed || !named.empty()) tellRoom(named, unnamed, askedAt_, false);
  if (answered) {
    if (!answering_) std::fprintf(stderr, "ScreenFeed: %s answers again\n", shownName_.c_str());
    failures_ = 0;
    if (device_ != nullptr) device_->follow(printer_, jobs_);
    if (snmp_ != nullptr) snmp_->follow(printer_, jobs_);
  } else {
    if (answering_) {
      std::fprintf(stderr, "ScreenFeed: %s does not answer: %s\n", shownName_.c_str(),
                   error.c_str());
    }
    ++failures_;
  }
  answering_ = answered;
  if (answered) sayTold();
  return answered;
}

void PrinterSource::sayTold() {
  std::string why;
  if (query_.takeLost()) why = "cupsd no longer holds the feed's subscription";
  if (bus_ == nullptr || !bus_->listening()) {
    // The bus's own lines say why the feed asks every interval.
    untold_.clear();
    return;
  }
  if (why.empty() && !query_.busRefusal().empty()) {
    why = "cupsd refused the feed a subscription (" + query_.busRefusal() + ")";
  }
  if (why.empty() && silent_) {
    why = "no event of the feed's subscription followed cupsd's broadcast (its dbus notifier "
          "may not reach this bus)";
  }
  if (!why.empty() && untold_.empty()) {
    std::fprintf(stderr, "ScreenFeed: %s: asking %s every %g s\n", why.c_str(), toldName_.c_str(),
                 interval_);
    untold_ = why;
  }
  if (!untold_.empty() && query_.subscribedToBus() && !silent_) {
    std::fprintf(stderr, "ScreenFeed: subscribed again: told of %s's changes\n",
                 toldName_.c_str());
    untold_.clear();
  }
}

void PrinterSource::show() {
  if (!answering_) {
    keeper_.show(faultStatus(keeper_.shown()));
  } else if (snmp_ != nullptr && snmp_->asked()) {
    keeper_.show(snmp_->status(printer_, jobs_, keeper_.shown()));
  } else if (device_ != nullptr) {
    keeper_.show(device_->status(printer_, jobs_, query_.rivals(), keeper_.shown()));
  } else {
    keeper_.show(feedStatus(printer_, jobs_));
  }
}
