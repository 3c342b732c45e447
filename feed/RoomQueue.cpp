// One queue of a room: its last answer, its pace, the printer behind it and its status file.
#include "RoomQueue.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "MonotonicClock.h"
#include "PrinterSubscription.h"

RoomQueue::RoomQueue(std::string name, std::string shownName, StatusKeeper keeper,
                     double interval, WakeLoop& loop, std::function<void(RoomQueue&)> news)
    : name_(std::move(name)),
      shownName_(std::move(shownName)),
      // The scheduler names a queue without its instance, the part after a slash that lp takes.
      key_(printerKey(name_.substr(0, name_.find('/')))),
      keeper_(std::move(keeper)),
      interval_(interval),
      loop_(loop),
      news_(std::move(news)),
      pace_(interval) {}

RoomQueue::~RoomQueue() {
  if (behind_) loop_.remove(behind_.get());
}

bool RoomQueue::concerned(const std::set<std::string>& keys, bool unnamed) const {
  return unnamed || key_.empty() || !printer_.members.empty() || keys.count(key_) != 0;
}

double RoomQueue::dueAt(Telling telling) const {
  const double signalledDue = pace_.due();
  // A job printing goes on without a word on the bus or an event for each page, and a queue
  // that does not answer, or whose file cannot be written, is tried again.
  const bool settled = answering_ && !keeper_.failing() && !hasCurrentJob(jobs_);
  if (settled && telling == Telling::kBus) return signalledDue;
  if (settled && telling == Telling::kEvents) return std::min(signalledDue, wholeDueAt_);
  return std::min(signalledDue, askedAt_ + retryWait(interval_, failures_));
}

void RoomQueue::askWholeEvery(double seconds, double first) {
  wholeEvery_ = seconds;
  wholeDueAt_ = first;
}

bool RoomQueue::resolve(PrinterExchange& exchange, std::string& error) {
  if (query_) return true;
  std::string name = name_;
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
  name = name.substr(0, name.find('/'));
  key_ = printerKey(name);
  query_.emplace(exchange, queueUri(name));
  return true;
}

Asked RoomQueue::ask(PrinterExchange& exchange, bool& namesChanged, std::string& error) {
  namesChanged = false;
  exchange.startPass(kAnswerTimeoutSeconds);
  Asked asked = Asked::kRefused;
  const std::string name = printer_.name;
  const std::vector<std::string> memberNames = printer_.memberNames;
  if (resolve(exchange, error)) {
    query_->setReadRivals(behind_ != nullptr && behind_->needsRivals());
    asked = query_->ask(printer_, jobs_, error);
  }
  askedAt_ = monotonicNow();
  pace_.asked(askedAt_);
  // The scheduler's silence is the room's to say.
  if (asked == Asked::kNoAnswer) return asked;
  // The bus hears the room by the names the scheduler gives its queues.
  namesChanged = printer_.name != name || printer_.memberNames != memberNames;
  if (asked == Asked::kAnswered) {
    if (!answering_ && unknown_) {
      std::fprintf(stderr, "ScreenFeed: the scheduler has a queue named %s now\n",
                   shownName_.c_str());
    } else if (!answering_) {
      std::fprintf(stderr, "ScreenFeed: %s answers again\n", shownName_.c_str());
    }
    unknown_ = false;
    failures_ = 0;
    wholeDueAt_ = askedAt_ + wholeEvery_;
    followDevice();
    if (behind_) behind_->follow(printer_, jobs_);
  } else {
    // A name the scheduler does not know, mistyped or not yet added, is looked for as a queue
    // that does not answer is asked again.
    const bool unknown = query_ && query_->unknown();
    if (unknown && (answering_ || !unknown_)) {
      std::fprintf(stderr,
                   "ScreenFeed: the scheduler has no queue named %s; looking for it until it "
                   "has (lpstat -e lists its queues)\n",
                   shownName_.c_str());
    } else if (!unknown && (answering_ || unknown_)) {
      std::fprintf(stderr, "ScreenFeed: %s does not answer: %s\n", shownName_.c_str(),
                   error.c_str());
    }
    unknown_ = unknown;
    ++failures_;
  }
  answering_ = asked == Asked::kAnswered;
  return asked;
}

void RoomQueue::followDevice() {
  if (behindFor_ == printer_.deviceUri) return;
  behindFor_ = printer_.deviceUri;
  if (behind_) loop_.remove(behind_.get());
  notAsked_.clear();
  behind_ = printerBehind(shownName_, printer_, interval_, [this] { news_(*this); }, &notAsked_);
  if (behind_) loop_.add(behind_.get());
}

void RoomQueue::show(bool schedulerAnswers) {
  if (!schedulerAnswers || !answering_) {
    keeper_.show(faultStatus(keeper_.shown()));
  } else if (behind_) {
    keeper_.show(behind_->status(printer_, jobs_, query_->rivals(), keeper_.shown()));
  } else {
    keeper_.show(feedStatus(printer_, jobs_));
  }
}

bool RoomQueue::addNamesOnTheBus(std::vector<std::string>& names) const {
  if (printer_.name.empty()) return false;
  names.insert(names.end(), printer_.memberNames.begin(), printer_.memberNames.end());
  names.push_back(printer_.name);
  return true;
}
