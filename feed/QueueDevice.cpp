// The printer behind a CUPS queue: whether the feed asks it, when, and the record of both.
#include "QueueDevice.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "MonotonicClock.h"
#include "StatusFile.h"

namespace {

constexpr std::size_t kUriMax = 1024;

std::string recordText(const PrinterStatus& status) {
  StatusText text;
  formatStatus(status, text);
  return std::string(text.view());
}

}  // namespace

QueueDevice::QueueDevice(std::string queueName, const volatile std::sig_atomic_t* stop)
    : queueName_(std::move(queueName)), stop_(stop) {}

void QueueDevice::notAsked(const std::string& why) {
  std::fprintf(stderr, "ScreenFeed: the printer behind %s is not asked: %s\n", queueName_.c_str(),
               why.c_str());
}

void QueueDevice::decide(const PrinterAttributes& queue) {
  decidedFor_ = queue.deviceUri;
  query_.reset();
  answer_ = {};
  everAnswered_ = false;
  said_ = Said::kNothing;
  queueBefore_.clear();
  // The credentials a device-uri may hold are the scheduler's to use, and never shown.
  shownUri_ = withoutCredentials(queue.deviceUri);
  if (!queue.members.empty()) {
    notAsked("it is a class, shown by its own printers' attributes");
    return;
  }
  switch (deviceKind(queue.deviceUri)) {
    case DeviceKind::kHidden:
      notAsked("the scheduler does not show this user the queue's device-uri");
      return;
    case DeviceKind::kNotIpp:
      notAsked("its device " + shownUri_.substr(0, shownUri_.find(':')) + ":// does not speak IPP");
      return;
    case DeviceKind::kResolve: {
      // libcups resolves a device's dnssd:// URI as it connects to it, and keeps the result in
      // the destination's device-uri.
      cups_dest_t dest{};
      dest.num_options = cupsAddOption("device-uri", queue.deviceUri.c_str(), 0, &dest.options);
      char resource[kUriMax];
      // libcups takes the stop flag as a plain int, as PrinterQuery gives it too.
      int* cancel = const_cast<int*>(stop_);
      http_t* http = cupsConnectDest(&dest, CUPS_DEST_FLAGS_DEVICE, kAnswerTimeoutMs, cancel,
                                     resource, sizeof resource, nullptr, nullptr);
      const char* resolved = cupsGetOption("device-uri", dest.num_options, dest.options);
      std::string uri = resolved != nullptr ? resolved : "";
      httpClose(http);
      cupsFreeOptions(dest.num_options, dest.options);
      if (http == nullptr || deviceKind(uri) != DeviceKind::kIpp) {
        notAsked("libcups cannot resolve or reach its device " + shownUri_);
        return;
      }
      shownUri_ = withoutCredentials(uri);
      break;
    }
    case DeviceKind::kIpp:
      break;
  }
  query_ = std::make_unique<PrinterQuery>(shownUri_, stop_);
}

void QueueDevice::ask(bool withJobs) {
  query_->setJobs(withJobs ? PrinterQuery::Jobs::kCurrentAndRecent : PrinterQuery::Jobs::kNone);
  std::string error;
  answer_.answering = query_->ask(answer_.printer, answer_.jobs, error);
  askedAt_ = monotonicNow();
  if (!answer_.answering && query_->wantsLogin()) {
    notAsked("it asks for a login");
    query_.reset();
    return;
  }
  if (answer_.answering) {
    if (said_ == Said::kSilent) {
      std::fprintf(stderr, "ScreenFeed: the printer behind %s answers again\n", queueName_.c_str());
    }
    said_ = Said::kAnswers;
    everAnswered_ = true;
  } else if (said_ != Said::kSilent) {
    std::fprintf(stderr, "ScreenFeed: the printer behind %s (%s) does not answer: %s\n",
                 queueName_.c_str(), shownUri_.c_str(), error.c_str());
    said_ = Said::kSilent;
  }
}

void QueueDevice::follow(const PrinterAttributes& queue,
                         const std::vector<JobAttributes>& queueJobs) {
  if (!decidedFor_ || *decidedFor_ != queue.deviceUri) decide(queue);
  if (!query_) return;
  // A change in what the queue says is news of the printer too: it is asked at once.
  std::string queueNow = recordText(feedStatus(queue, queueJobs));
  bool news = queueNow != queueBefore_;
  queueBefore_ = std::move(queueNow);
  bool job = hasCurrentJob(queueJobs);
  bool printing = job || (answer_.answering && answer_.printer.state == kPrinterProcessing);
  printing_ = printing;
  if (news || printing || said_ == Said::kNothing || monotonicNow() - askedAt_ >= kIdleDeviceSeconds) {
    // The printer's jobs matter only while the queue has one of its own there.
    ask(job);
  }
}

PrinterStatus QueueDevice::status(const PrinterAttributes& queue,
                                  const std::vector<JobAttributes>& queueJobs,
                                  const PrinterStatus& last) const {
  if (!query_) return feedStatus(queue, queueJobs);
  // Until the printer first answers, what the queue knows of paper and ink is all there is.
  return queueAndDeviceStatus(queue, queueJobs, answer_,
                              everAnswered_ ? last : feedStatus(queue, queueJobs));
}

double QueueDevice::dueAt(double interval) const {
  if (!query_) return std::numeric_limits<double>::infinity();
  return askedAt_ + (printing_ ? interval : kIdleDeviceSeconds);
}

void QueueDevice::unsubscribe(double seconds) {
  if (query_) query_->unsubscribe(seconds);
}
