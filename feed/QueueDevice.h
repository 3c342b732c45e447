// The printer behind a CUPS queue: whether the feed asks it, when, and the record of both.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FeedStatus.h"
#include "PrinterQuery.h"

/// While the printer prints, it is asked on every pass; while idle, at most this often.
inline constexpr double kIdleDeviceSeconds = 2;

/// The IPP printer a CUPS queue sends its jobs to, asked beside the queue over a connection of
/// its own, so that the panel shows the printer's paper, ink, pages and state; a queue on any
/// other device is shown as the queue alone, with one line on standard error saying why.
class QueueDevice {
 public:
  /// For the queue named so on standard error; a nonzero stop cuts a wait short.
  QueueDevice(std::string queueName, const volatile std::sig_atomic_t* stop);

  /// After each answer from the queue: works out the printer behind it when its device-uri is
  /// new, and asks that printer when it is due (a change at the queue, a job, or idle a while).
  void follow(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs);

  /// The record of the queue and, where it is asked, the printer behind it; last is the record
  /// before, whose paper and ink stay while the printer does not answer.
  PrinterStatus status(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs,
                       const PrinterStatus& last) const;

  /// When the printer is next due to be asked, on the monotonic clock in seconds, given the
  /// feed's interval: each interval while it prints, every kIdleDeviceSeconds while idle, never
  /// when it is not asked.
  double dueAt(double interval) const;

  /// Cancels the printer's subscription, if it gave one, waiting at most seconds.
  void unsubscribe(double seconds);

 private:
  /// What the feed last said of the printer on standard error.
  enum class Said { kNothing, kAnswers, kSilent };

  /// Decides from the queue's device-uri whether, and where, the printer is asked.
  void decide(const PrinterAttributes& queue);
  /// Says on standard error that the printer behind the queue is not asked, and why.
  void notAsked(const std::string& why);
  /// Asks the printer now, saying when it stops or starts answering.
  void ask(bool withJobs);

  std::string queueName_;
  const volatile std::sig_atomic_t* stop_;
  std::optional<std::string> decidedFor_;
  std::string shownUri_;
  std::unique_ptr<PrinterQuery> query_;
  DeviceAnswer answer_;
  bool everAnswered_ = false;
  Said said_ = Said::kNothing;
  double askedAt_ = 0;
  bool printing_ = false;
  std::string queueBefore_;
};
