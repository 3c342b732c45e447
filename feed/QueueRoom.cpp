// The queues of one scheduler that a feed follows, and all they share: the connection, the
// subscription, the scheduler's state.
#include "QueueRoom.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "MonotonicClock.h"
#include "QuestionPace.h"

namespace {

// cupsd's notifier sends the subscription's event milliseconds after the broadcast, once it has
// started and met the bus; one that has not come in this long is not coming.
constexpr double kEventWaitSeconds = 2;
// While events tell of the queues' changes, each queue is asked whole this often even so, in
// case one was lost, and the more queues there are the longer apart, so that a room asks one
// queue a second at most for it.
constexpr double kWholeAskSeconds = 5;
constexpr double kWholeAskSecondsPerQueue = 1;
// The first pass waits this long at most for a bus that is connecting to take the feed's match
// rules: the rules' arrival makes every queue count as changed, which the first pass then
// answers, rather than a second pass over every queue.
constexpr double kBusWaitSeconds = 0.5;
// cupsd's notifier meets the bus only with its first event, so a subscription ended before that
// (cancelled, expired) leaves nothing on the bus to say so: until it has, the subscription is
// looked at (renewed) this often.
constexpr double kUnheardCheckSeconds = 2;

std::string shownName(const std::string& queue) {
  return queue.empty() ? "the default printer" : queue;
}

// The scheduler as standard error names it: where the feed connects.
std::string schedulerName() {
  std::string server = cupsServer();
  if (!server.empty() && server.front() != '/' && server.find(':') == std::string::npos) {
    server += ":" + std::to_string(ippPort());
  }
  return "the scheduler at " + server;
}

}  // namespace

QueueRoom::QueueRoom(double interval, bool once, const std::atomic<bool>& stop,
                     const volatile int* cancel, const sigset_t& open, WakeLoop& loop)
    : interval_(interval),
      once_(once),
      stop_(stop),
      open_(open),
      loop_(loop),
      exchange_(stop, cancel),
      subscription_(exchange_, schedulerUri(), true),
      startedAt_(monotonicNow()) {
  // Requests about any queue go to the scheduler's root, as lpstat sends them.
  exchange_.setServer(cupsServer(), ippPort(), cupsEncryption(), "/");
}

// A feed that ends without a signal, as --once does, leaves no subscription behind either.
QueueRoom::~QueueRoom() {
  exchange_.startPass(kAnswerTimeoutSeconds, false);
  subscription_.cancel();
}

RoomQueue& QueueRoom::add(const std::string& queue, StatusKeeper keeper) {
  // The printer behind a queue tells of its news in the loop; a single record is written once,
  // at the end.
  queues_.push_back(std::make_unique<RoomQueue>(queue, shownName(queue), std::move(keeper),
                                                interval_, loop_, [this](RoomQueue& changed) {
                                                  if (!once_) changed.show(answering_);
                                                }));
  return *queues_.back();
}

std::string QueueRoom::name() const {
  return queues_.size() == 1 ? queues_.front()->shownName()
                             : "the " + std::to_string(queues_.size()) + " queues";
}

PrinterSubscription::Delivery QueueRoom::wanted() const {
  return bus_ != nullptr && bus_->connected() && !silent_ ? PrinterSubscription::Delivery::kBus
                                                          : PrinterSubscription::Delivery::kPull;
}

Telling QueueRoom::telling() const {
  if (bus_ != nullptr && bus_->listening() &&
      subscription_.holds(PrinterSubscription::Delivery::kBus) && !silent_) {
    return Telling::kBus;
  }
  // Without a subscription, a look at every queue each interval names those that changed.
  return subscription_.holds(PrinterSubscription::Delivery::kPull) || !digestRefused_
             ? Telling::kEvents
             : Telling::kNothing;
}

void QueueRoom::heard(const BusNews& news, double now) {
  if (news.changed) {
    std::set<std::string> keys;
    for (const std::string& name : news.printers) keys.insert(printerKey(name));
    for (auto& queue : queues_) {
      if (queue->concerned(keys, news.unnamed)) queue->signalled(now);
    }
  }
  if (news.notified) {
    eventAwaited_ = kNever;
    silent_ = false;
    notifierHeard_ = true;
  } else if (news.broadcast && subscription_.holds(PrinterSubscription::Delivery::kBus) &&
             eventAwaited_ == kNever) {
    eventAwaited_ = now;
  }
  if (news.notifierGone) {
    notifierHeard_ = false;
    checkSubscription(now);
  }
}

// Whatever ended the subscription may have kept its events from the feed, so every queue is
// asked too.
void QueueRoom::checkSubscription(double now) {
  subscription_.renewSoon();
  checkNow_ = true;
  for (auto& queue : queues_) queue->signalled(now);
}

std::vector<std::string> QueueRoom::takeNamesOnTheBus() {
  namesChanged_ = false;
  std::vector<std::string> names;
  for (const auto& queue : queues_) {
    if (!queue->addNamesOnTheBus(names)) return {};
  }
  return names;
}

int QueueRoom::fd() const { return once_ ? -1 : exchange_.fd(); }

double QueueRoom::dueAt() const {
  if (!answering_) return askedAt_ + retryWait(interval_, failures_);
  if (firstPass_ && bus_ != nullptr && bus_->connected() && !bus_->listening()) {
    return startedAt_ + kBusWaitSeconds;
  }
  if (firstPass_ || checkNow_) return 0;
  const Telling now = telling();
  double due = std::min(subscription_.dueAt(), eventAwaited_ + kEventWaitSeconds);
  // The events are read each interval.
  if (now == Telling::kEvents) due = std::min(due, askedAt_ + interval_);
  if (now == Telling::kBus && !notifierHeard_) {
    due = std::min(due, unheardCheckedAt_ + kUnheardCheckSeconds);
  }
  for (const auto& queue : queues_) due = std::min(due, queue->dueAt(now));
  return due;
}

void QueueRoom::wake(double now) {
  if (now >= eventAwaited_ + kEventWaitSeconds) {
    eventAwaited_ = kNever;
    silent_ = true;
  }
  if (telling() == Telling::kBus && !notifierHeard_ &&
      now >= unheardCheckedAt_ + kUnheardCheckSeconds) {
    subscription_.renewSoon();
    unheardCheckedAt_ = now;
  }
  std::vector<RoomQueue*> asked;
  // A scheduler that answers again is asked about every queue, as at the start.
  bool answered = askDue(firstPass_ || !answering_, asked);
  // A pass cut short by a stop signal says nothing of the scheduler.
  if (stop_.load()) return;
  showAfter(answered, asked);
}

bool QueueRoom::askDue(bool every, std::vector<RoomQueue*>& asked) {
  // Stop signals come in only while the feed waits for the scheduler, never while it writes.
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, &open_, &waiting);
  error_.clear();
  exchange_.startPass(kAnswerTimeoutSeconds);
  bool answered = exchange_.open(error_) && (once_ || subscription_.keep(wanted(), error_)) &&
                  subscription_.pull(error_) != PrinterSubscription::Events::kNoAnswer;
  checkNow_ = false;
  if (answered) {
    // What the events named is asked now; anything that may have gone untold, of every queue.
    bool unnamed = false;
    std::set<std::string> named = subscription_.takeNamed(unnamed);
    if (!once_ && !subscription_.holds(PrinterSubscription::Delivery::kPull) &&
        telling() != Telling::kBus && !digestRefused_) {
      switch (digest_.look(exchange_, named, unnamed, error_)) {
        case SchedulerDigest::Look::kNoAnswer:
          answered = false;
          break;
        case SchedulerDigest::Look::kRefused:
          digestRefused_ = true;
          break;
        case SchedulerDigest::Look::kDone:
          break;
      }
    }
    const bool untold = subscription_.takeUntold();
    every = every || untold;
    // A subscription new or taken again has a notifier yet to be heard.
    if (untold) {
      notifierHeard_ = false;
      unheardCheckedAt_ = monotonicNow();
    }
    const Telling telling = this->telling();
    const double now = monotonicNow();
    for (auto& queue : queues_) {
      if (stop_.load() || !answered) break;
      const bool due = every || ((unnamed || !named.empty()) && queue->concerned(named, unnamed)) ||
                       queue->dueAt(telling) <= now;
      if (!due) continue;
      bool namesChanged = false;
      if (queue->ask(exchange_, namesChanged, error_) == Asked::kNoAnswer) {
        answered = false;
        break;
      }
      namesChanged_ = namesChanged_ || namesChanged;
      asked.push_back(queue.get());
    }
  }
  sigprocmask(SIG_SETMASK, &waiting, nullptr);
  return answered;
}

void QueueRoom::showAfter(bool answered, const std::vector<RoomQueue*>& asked) {
  askedAt_ = monotonicNow();
  if (!answered) {
    if (answering_) {
      std::fprintf(stderr, "ScreenFeed: %s does not answer: %s\n", schedulerName().c_str(),
                   error_.c_str());
    }
    answering_ = false;
    ++failures_;
    subscription_.unanswered();
    // A single record says nothing at all of a queue that did not answer.
    if (once_) return;
    for (auto& queue : queues_) queue->show(false);
    return;
  }
  if (!answering_) {
    std::fprintf(stderr, "ScreenFeed: %s answers again\n", schedulerName().c_str());
    // A scheduler started again may have a notifier that reaches the bus, and let the room
    // look at its queues.
    silent_ = false;
    digestRefused_ = false;
  }
  answering_ = true;
  failures_ = 0;
  if (firstPass_) {
    firstPass_ = false;
    // Each queue's whole asks spread over the time between them, rather than all at once.
    const double every = std::max(kWholeAskSeconds, kWholeAskSecondsPerQueue * queues_.size());
    for (std::size_t i = 0; i < queues_.size(); ++i) {
      queues_[i]->askWholeEvery(every, askedAt_ + every * (i + 1) / queues_.size());
    }
  }
  std::vector<std::pair<std::string, std::string>> notAsked;
  for (RoomQueue* queue : asked) {
    if (std::string why = queue->takeNotAsked(); !why.empty()) {
      notAsked.emplace_back(queue->shownName(), std::move(why));
    }
  }
  sayNotAsked(notAsked);
  for (RoomQueue* queue : asked) {
    if (!once_ || queue->answers()) queue->show(true);
  }
  sayTold();
}

void QueueRoom::sayTold() {
  std::string why;
  if (subscription_.takeLost()) why = "cupsd no longer holds the feed's subscription";
  if (bus_ == nullptr || !bus_->listening()) {
    // The bus's own lines say why the feed asks every interval.
    untold_.clear();
    return;
  }
  if (why.empty() && !subscription_.busRefusal().empty()) {
    why = "cupsd refused the feed a subscription (" + subscription_.busRefusal() + ")";
  }
  if (why.empty() && silent_) {
    why =
        "no event of the feed's subscription followed cupsd's broadcast (its dbus notifier "
        "may not reach this bus)";
  }
  if (!why.empty() && untold_.empty()) {
    std::fprintf(stderr, "ScreenFeed: %s: asking %s every %g s\n", why.c_str(), name().c_str(),
                 interval_);
    untold_ = why;
  }
  if (!untold_.empty() && telling() == Telling::kBus) {
    std::fprintf(stderr, "ScreenFeed: subscribed again: told of %s's changes\n", name().c_str());
    untold_.clear();
  }
}

int QueueRoom::writeOnce() {
  std::vector<RoomQueue*> asked;
  bool answered = askDue(true, asked);
  if (stop_.load()) return -1;
  for (RoomQueue* queue : asked) {
    if (PrinterBehind* behind = queue->behind()) behind->awaitAnswer(kAnswerTimeoutSeconds, open_);
    if (stop_.load()) return -1;
  }
  showAfter(answered, asked);
  bool all = answered;
  for (auto& queue : queues_) all = all && queue->answers() && !queue->keeper().failing();
  return all ? 0 : 1;
}

void QueueRoom::quit(double seconds) {
  // The printers behind the queues cancel their own while the room's is cancelled.
  for (auto& queue : queues_) {
    if (PrinterBehind* behind = queue->behind()) behind->quit(seconds);
  }
  exchange_.startPass(seconds, false);
  subscription_.cancel();
  for (auto& queue : queues_) {
    if (PrinterBehind* behind = queue->behind()) behind->finish(seconds);
  }
}
