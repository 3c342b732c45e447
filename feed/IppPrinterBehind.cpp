// The printer behind a queue asked over IPP, on a thread of its own so that it never holds the
// queue back.
#include "IppPrinterBehind.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "MonotonicClock.h"
#include "QuietThread.h"

namespace {

// How long one look for a dnssd:// device waits.
constexpr int kResolveMs = 1000;
// How long the feed's end waits for the printer's thread when nothing else is said.
constexpr double kFinishSeconds = 1;

}  // namespace

// The printer is asked over a connection whose waits end when quitting_ is set; libcups's own
// cancel flag, a plain int, is left out, since the loop's thread sets quitting_ while this
// thread reads it: a connect under way ends at the pass's deadline instead.
IppPrinterBehind::IppPrinterBehind(std::string queueName, const std::string& deviceUri,
                                   double interval, std::function<void()> news)
    : PrinterBehind(std::move(queueName)),
      interval_(interval),
      news_(std::move(news)),
      deviceUri_(deviceUri),
      // The credentials a device-uri may hold are the scheduler's to use, and never shown.
      shownUri_(withoutCredentials(deviceUri)),
      unresolved_(deviceKind(deviceUri) == DeviceKind::kResolve) {
  int ends[2];
  if (pipe(ends) == 0) {
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
    for (int end : ends) {
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
      fcntl(end, F_SETFD, FD_CLOEXEC);
    }
  }
  if (!unresolved_) printer_ = std::make_unique<NetworkPrinter>(shownUri_, quitting_, nullptr);
  thread_ = quietThread([this] { run(); });
}

// Each wait of the thread ends at its pass's deadline, or at once when it is told to quit.
IppPrinterBehind::~IppPrinterBehind() {
  finish(kFinishSeconds);
  if (thread_.joinable()) thread_.join();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void IppPrinterBehind::quit(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  quit_ = true;
  quitSeconds_ = seconds;
  quitting_ = true;
  changed_.notify_all();
}

void IppPrinterBehind::finish(double seconds) {
  quit(seconds);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, steadyAt(monotonicNow() + seconds), [this] { return done_; });
}

void IppPrinterBehind::tellLoop() {
  char byte = 0;
  if (wakeWrite_ >= 0 && write(wakeWrite_, &byte, 1) < 0) {
    // A full pipe already wakes the loop.
  }
}

void IppPrinterBehind::wake(double) {
  char bytes[64];
  while (wakeRead_ >= 0 && read(wakeRead_, bytes, sizeof bytes) > 0) {
  }
  news_();
}

void IppPrinterBehind::follow(const PrinterAttributes& queue,
                              const std::vector<JobAttributes>& queueJobs) {
  // A change in what the queue says is news of the printer too: it is asked at once.
  bool news = queueNews(queue, queueJobs);
  std::lock_guard<std::mutex> lock(mutex_);
  queueNews_ = queueNews_ || news;
  queue_ = queue;
  job_ = hasCurrentJob(queueJobs);
  changed_.notify_all();
}

PrinterStatus IppPrinterBehind::status(const PrinterAttributes& queue,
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

void IppPrinterBehind::awaitAnswer(double seconds, const sigset_t&) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, steadyAt(monotonicNow() + seconds),
                      [this] { return !asked_ || tried_; });
}

// libcups resolves a device's dnssd:// URI as it connects to it, and keeps the result in the
// destination's device-uri. Its resolver hands its results over in steps of 2 s, so a look that
// starts every 2 s and waits one step follows the printer without a gap.
bool IppPrinterBehind::resolve() {
  const double started = monotonicNow();
  cups_dest_t dest{};
  dest.num_options = cupsAddOption("device-uri", deviceUri_.c_str(), 0, &dest.options);
  char resource[kUriMax];
  http_t* http = cupsConnectDest(&dest, CUPS_DEST_FLAGS_DEVICE, kResolveMs, nullptr, resource,
                                 sizeof resource, nullptr, nullptr);
  const char* resolved = cupsGetOption("device-uri", dest.num_options, dest.options);
  std::string uri = resolved != nullptr ? resolved : "";
  httpClose(http);
  cupsFreeOptions(dest.num_options, dest.options);
  askedAt_ = started;
  if (http == nullptr || deviceKind(uri) != DeviceKind::kIpp) {
    char line[256];
    std::snprintf(line, sizeof line, "does not resolve: looked for every %g s", kIdleDeviceSeconds);
    sayUnresolved("(" + shownUri_ + ") " + line);
    return false;
  }
  shownUri_ = withoutCredentials(uri);
  printer_ = std::make_unique<NetworkPrinter>(shownUri_, quitting_, nullptr);
  unresolved_ = false;
  return true;
}

void IppPrinterBehind::ask(bool withJobs) {
  printer_->setJobs(withJobs ? PrinterQuery::Jobs::kCurrentAndRecent : PrinterQuery::Jobs::kNone);
  std::string error;
  DeviceAnswer answer;
  answer.answering = printer_->ask(answer.printer, answer.jobs, error) == Asked::kAnswered;
  answer.jobsUnasked = !withJobs;
  askedAt_ = monotonicNow();
  if (quitting_) return;
  if (!answer.answering && printer_->wantsLogin()) {
    sayNotAsked("it asks for a login");
    printer_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    asked_ = false;
    changed_.notify_all();
    return;
  }
  sayAnswers(answer.answering, shownUri_, error);
  printing_ = hasCurrentJob(answer.jobs) ||
              (answer.answering && answer.printer.state == kPrinterProcessing);
  std::lock_guard<std::mutex> lock(mutex_);
  everAnswered_ = everAnswered_ || answer.answering;
  answer_ = std::move(answer);
  tried_ = true;
  // A single record waits for the first answer.
  changed_.notify_all();
}

void IppPrinterBehind::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (!queue_ || !asked_) {
      // Nothing to follow yet, or not asked: until the queue names another device.
      changed_.wait(lock);
      continue;
    }
    // A job at the queue, or one the printer is printing, is followed each interval.
    bool printing = job_ || printing_;
    double due = askedAt_ + (printing && !unresolved_ ? interval_ : kIdleDeviceSeconds);
    // News of the queue does not hurry a printer whose answers do not end.
    const double allowed = printer_ ? printer_->askAgainAt() : 0;
    if (monotonicNow() < allowed) {
      changed_.wait_until(lock, steadyAt(allowed));
      continue;
    }
    if (!queueNews_ && tried_ && monotonicNow() < due) {
      changed_.wait_until(lock, steadyAt(due));
      continue;
    }
    queueNews_ = false;
    // The printer's jobs while it prints, so that one it is still stopping after a cancel
    // does not show as a job printing for nobody.
    bool withJobs = printing;
    lock.unlock();
    if (!unresolved_ || resolve()) {
      ask(withJobs);
    } else {
      // While it does not resolve, the printer counts as not answering.
      std::lock_guard<std::mutex> answerLock(mutex_);
      answer_.answering = false;
      tried_ = true;
      changed_.notify_all();
    }
    if (!quitting_) tellLoop();
    lock.lock();
  }
  double seconds = quitSeconds_;
  lock.unlock();
  if (printer_) printer_->unsubscribe(seconds);
  printer_.reset();
  lock.lock();
  done_ = true;
  changed_.notify_all();
}
