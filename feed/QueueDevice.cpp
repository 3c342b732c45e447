// The printer behind a CUPS queue, asked on a thread of its own so that it never holds the queue back.
#include "QueueDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "MonotonicClock.h"
#include "QuietThread.h"
#include "StatusFile.h"

namespace {

// How long one look for a dnssd:// device waits.
constexpr int kResolveMs = 1000;
// How long the feed's end waits for the printer's thread when nothing else is said.
constexpr double kFinishSeconds = 1;

std::string recordText(const PrinterStatus& status) {
  StatusText text;
  formatStatus(status, text);
  return std::string(text.view());
}

}  // namespace

QueueDevice::QueueDevice(std::string queueName, double interval, std::function<void()> answered)
    : queueName_(std::move(queueName)), interval_(interval), answered_(std::move(answered)) {
  int ends[2];
  if (pipe(ends) == 0) {
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
    for (int end : ends) {
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
      fcntl(end, F_SETFD, FD_CLOEXEC);
    }
  }
  thread_ = quietThread([this] { run(); });
}

// Each wait of the thread ends at its pass's deadline, or at once when it is told to quit.
QueueDevice::~QueueDevice() {
  finish(kFinishSeconds);
  if (thread_.joinable()) thread_.join();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void QueueDevice::quit(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  quit_ = true;
  quitSeconds_ = seconds;
  quitting_ = 1;
  changed_.notify_all();
}

bool QueueDevice::finish(double seconds) {
  quit(seconds);
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, steadyAt(monotonicNow() + seconds), [this] { return done_; });
}

void QueueDevice::tellLoop() {
  char byte = 0;
  if (wakeWrite_ >= 0 && write(wakeWrite_, &byte, 1) < 0) {
    // A full pipe already wakes the loop.
  }
}

void QueueDevice::wake(double) {
  char bytes[64];
  while (wakeRead_ >= 0 && read(wakeRead_, bytes, sizeof bytes) > 0) {
  }
  answered_();
}

void QueueDevice::follow(const PrinterAttributes& queue,
                         const std::vector<JobAttributes>& queueJobs) {
  // A change in what the queue says is news of the printer too: it is asked at once.
  std::string queueNow = recordText(feedStatus(queue, queueJobs));
  std::lock_guard<std::mutex> lock(mutex_);
  if (queueNow != queueBefore_) news_ = true;
  queueBefore_ = std::move(queueNow);
  queue_ = queue;
  job_ = hasCurrentJob(queueJobs);
  changed_.notify_all();
}

PrinterStatus QueueDevice::status(const PrinterAttributes& queue,
                                  const std::vector<JobAttributes>& queueJobs,
                                  const std::vector<JobAttributes>& rivals,
                                  const PrinterStatus& last) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!asked_) return feedStatus(queue, queueJobs);
  match_.rivals = rivals;
  // Until the printer first answers, what the queue knows of paper and ink is all there is.
  return queueAndDeviceStatus(queue, queueJobs, answer_,
                              everAnswered_ ? last : feedStatus(queue, queueJobs), &match_);
}

bool QueueDevice::awaitAnswer(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, steadyAt(monotonicNow() + seconds),
                             [this] { return decided_ && (!asked_ || tried_); });
}

void QueueDevice::notAsked(const std::string& why) {
  std::fprintf(stderr, "ScreenFeed: the printer behind %s is not asked: %s\n", queueName_.c_str(),
               why.c_str());
}

void QueueDevice::decide(const PrinterAttributes& queue) {
  decidedFor_ = queue.deviceUri;
  deviceUri_ = queue.deviceUri;
  query_.reset();
  unresolved_ = false;
  said_ = Said::kNothing;
  askedAt_ = 0;
  // The credentials a device-uri may hold are the scheduler's to use, and never shown.
  shownUri_ = withoutCredentials(queue.deviceUri);
  bool asked = false;
  if (!queue.members.empty()) {
    notAsked("it is a class, shown by its own printers' attributes");
  } else {
    switch (deviceKind(queue.deviceUri)) {
      case DeviceKind::kHidden:
        notAsked("the scheduler does not show this user the queue's device-uri");
        break;
      case DeviceKind::kSnmp:
        // Asked over SNMP by a source of the loop's own.
        break;
      case DeviceKind::kNotIpp:
        notAsked("its device " + shownUri_.substr(0, shownUri_.find(':')) +
                 ":// does not speak IPP");
        break;
      case DeviceKind::kResolve:
        // Resolved on the thread's next round, and again while it does not resolve.
        unresolved_ = true;
        asked = true;
        break;
      case DeviceKind::kIpp:
        query_ = std::make_unique<PrinterQuery>(shownUri_, &quitting_);
        asked = true;
        break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  asked_ = asked;
  decided_ = true;
  tried_ = false;
  answer_ = {};
  everAnswered_ = false;
  changed_.notify_all();
}

// libcups resolves a device's dnssd:// URI as it connects to it, and keeps the result in the
// destination's device-uri. Its resolver hands its results over in steps of 2 s, so a look that
// starts every 2 s and waits one step follows the printer without a gap.
bool QueueDevice::resolve() {
  const double started = monotonicNow();
  cups_dest_t dest{};
  dest.num_options = cupsAddOption("device-uri", deviceUri_.c_str(), 0, &dest.options);
  char resource[kUriMax];
  // libcups takes the cancel flag as a plain int.
  int* cancel = const_cast<int*>(&quitting_);
  http_t* http = cupsConnectDest(&dest, CUPS_DEST_FLAGS_DEVICE, kResolveMs, cancel, resource,
                                 sizeof resource, nullptr, nullptr);
  const char* resolved = cupsGetOption("device-uri", dest.num_options, dest.options);
  std::string uri = resolved != nullptr ? resolved : "";
  httpClose(http);
  cupsFreeOptions(dest.num_options, dest.options);
  askedAt_ = started;
  if (http == nullptr || deviceKind(uri) != DeviceKind::kIpp) {
    if (said_ != Said::kUnresolved) {
      std::fprintf(stderr,
                   "ScreenFeed: the printer behind %s (%s) does not resolve: looked for every "
                   "%g s\n",
                   queueName_.c_str(), shownUri_.c_str(), kIdleDeviceSeconds);
      said_ = Said::kUnresolved;
    }
    return false;
  }
  shownUri_ = withoutCredentials(uri);
  query_ = std::make_unique<PrinterQuery>(shownUri_, &quitting_);
  unresolved_ = false;
  return true;
}

void QueueDevice::ask(bool withJobs) {
  query_->setJobs(withJobs ? PrinterQuery::Jobs::kCurrentAndRecent : PrinterQuery::Jobs::kNone);
  std::string error;
  DeviceAnswer answer;
  answer.answering = query_->ask(answer.printer, answer.jobs, error);
  askedAt_ = monotonicNow();
  if (quitting_ != 0) return;
  if (!answer.answering && query_->wantsLogin()) {
    notAsked("it asks for a login");
    query_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    asked_ = false;
    return;
  }
  if (answer.answering) {
    if (said_ == Said::kSilent || said_ == Said::kUnresolved) {
      std::fprintf(stderr, "ScreenFeed: the printer behind %s answers again\n", queueName_.c_str());
    }
    said_ = Said::kAnswers;
  } else if (said_ != Said::kSilent) {
    std::fprintf(stderr, "ScreenFeed: the printer behind %s (%s) does not answer: %s\n",
                 queueName_.c_str(), shownUri_.c_str(), error.c_str());
    said_ = Said::kSilent;
  }
  printing_ = hasCurrentJob(answer.jobs) ||
              (answer.answering && answer.printer.state == kPrinterProcessing);
  std::lock_guard<std::mutex> lock(mutex_);
  everAnswered_ = everAnswered_ || answer.answering;
  answer_ = std::move(answer);
  tried_ = true;
}

void QueueDevice::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (!queue_) {
      changed_.wait(lock);
      continue;
    }
    if (!decidedFor_ || *decidedFor_ != queue_->deviceUri) {
      PrinterAttributes queue = *queue_;
      lock.unlock();
      decide(queue);
      lock.lock();
      continue;
    }
    if (!query_ && !unresolved_) {
      // Not asked: until the queue names another device.
      changed_.wait(lock);
      continue;
    }
    // A job at the queue, or one the printer is printing, is followed each interval.
    bool printing = job_ || printing_;
    double due = askedAt_ + (printing && !unresolved_ ? interval_ : kIdleDeviceSeconds);
    if (!news_ && said_ != Said::kNothing && monotonicNow() < due) {
      changed_.wait_until(lock, steadyAt(due));
      continue;
    }
    news_ = false;
    bool withJobs = job_;
    lock.unlock();
    if (!unresolved_ || resolve()) {
      ask(withJobs);
    } else {
      // While it does not resolve, the printer counts as not answering.
      std::lock_guard<std::mutex> answerLock(mutex_);
      answer_.answering = false;
      tried_ = true;
    }
    if (quitting_ == 0) tellLoop();
    lock.lock();
  }
  double seconds = quitSeconds_;
  lock.unlock();
  if (query_) query_->unsubscribe(seconds);
  query_.reset();
  lock.lock();
  done_ = true;
  changed_.notify_all();
}
