// The printer behind a queue, of whatever kind: what it follows, its status, its news and what it
// said.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FeedStatus.h"
#include "WakeSource.h"

/// The printer a queue sends its jobs to, asked beside the queue, never in its way: over IPP
/// on a thread of its own, or over SNMP in the loop. Each kind follows what the queue says,
/// tells of its news through the callback it was made with, on the loop's thread, and gives
/// the record of the queue and itself together. It is a source of the loop.
class PrinterBehind : public WakeSource {
 public:
  /// After each answer from the queue: what the queue says, and so when the printer is asked.
  virtual void follow(const PrinterAttributes& queue,
                      const std::vector<JobAttributes>& queueJobs) = 0;
  /// The record of the queue and the printer together; last is the record before, whose paper
  /// and ink stay while the printer does not answer; rivals are the jobs the scheduler's other
  /// queues print on the same printer.
  virtual PrinterStatus status(const PrinterAttributes& queue,
                               const std::vector<JobAttributes>& queueJobs,
                               const std::vector<JobAttributes>& rivals,
                               const PrinterStatus& last) = 0;
  /// Whether the record needs the rivals, which the queue then asks the scheduler for.
  virtual bool needsRivals() const { return false; }
  /// Waits, with the signal mask open, at most seconds for the printer's first answer, for a
  /// single record.
  virtual void awaitAnswer(double seconds, const sigset_t& open) = 0;
  /// Tells the printer to end its work, cancelling its subscription, if it gave one, within
  /// seconds; waits for nothing.
  virtual void quit(double /*seconds*/) {}
  /// Waits at most seconds for the work that quit ended.
  virtual void finish(double /*seconds*/) {}

 protected:
  /// For the queue named so on standard error.
  explicit PrinterBehind(std::string queueName) : queueName_(std::move(queueName)) {}

  /// Whether what the queue says differs from the last time this was asked: news of the
  /// printer too, which is then asked at once.
  bool queueNews(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs);
  /// Says on standard error, once each time it changes, whether the printer answers: where says
  /// where it was asked, why (when not empty) what went wrong.
  void sayAnswers(bool answers, const std::string& where, const std::string& why = "");
  /// Says on standard error that the printer is not asked, and why.
  void sayNotAsked(const std::string& why) const;
  /// Says on standard error, once until it answers, that the printer cannot be found.
  void sayUnresolved(const std::string& line);

  const std::string queueName_;

 private:
  /// What was last said of the printer.
  enum class Said { kNothing, kAnswers, kSilent, kUnresolved };
  Said said_ = Said::kNothing;
  std::string queueBefore_;
};

/// The printer behind the queue named queueName, by the queue's answer: over IPP for an ipp://,
/// ipps:// or dnssd:// device, over SNMP for a socket:// or lpd:// one; for any other device,
/// a class or a device-uri the scheduler hides, none, with why in notAsked (or, without it, in
/// one line on standard error). interval is the pace while the queue prints; news is called on
/// the loop's thread when the printer says something new.
std::unique_ptr<PrinterBehind> printerBehind(const std::string& queueName,
                                             const PrinterAttributes& queue, double interval,
                                             std::function<void()> news,
                                             std::string* notAsked = nullptr);

/// Says on standard error why the printers behind the queues named are not asked, each queue's
/// why in a line of its own, or in one line for many queues that share it.
void sayNotAsked(const std::vector<std::pair<std::string, std::string>>& queuesAndWhy);
