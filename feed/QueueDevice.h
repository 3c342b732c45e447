// The printer behind a CUPS queue, asked on a thread of its own so that it never holds the queue back.
#pragma once

#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FeedStatus.h"
#include "PrinterQuery.h"
#include "WakeSource.h"

/// While the printer prints, it is asked each interval; while idle, at most this often; a
/// dnssd:// device that does not resolve is looked for again as often.
inline constexpr double kIdleDeviceSeconds = 2;

/// The IPP printer a CUPS queue sends its jobs to, asked beside the queue over a connection of
/// its own, on a thread of its own, so that the panel shows the printer's paper, ink, pages and
/// state however slow the printer is; a queue on any other device is shown as the queue alone,
/// with one line on standard error saying why. The loop wakes on its descriptor when the
/// printer has answered, or failed to.
class QueueDevice : public WakeSource {
 public:
  /// For the queue named so on standard error, whose printer is asked each interval seconds
  /// while it prints; answered is called on the loop's thread after each of its answers.
  QueueDevice(std::string queueName, double interval, std::function<void()> answered);
  /// Ends the printer's thread, as finish does.
  ~QueueDevice() override;
  QueueDevice(const QueueDevice&) = delete;
  QueueDevice& operator=(const QueueDevice&) = delete;

  /// After each answer from the queue: hands it to the printer's thread, which works out the
  /// printer when its device-uri is new and asks it at once when the queue's news is new.
  void follow(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs);

  /// The record of the queue and, where it is asked, the printer behind it; last is the record
  /// before, whose paper and ink stay while the printer does not answer; rivals are the jobs
  /// the scheduler's other queues print on the same printer. Only the loop's thread asks.
  PrinterStatus status(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs,
                       const std::vector<JobAttributes>& rivals, const PrinterStatus& last);

  /// Waits at most seconds for the printer's first answer, or for the word that it is not
  /// asked; gives whether it came.
  bool awaitAnswer(double seconds);

  /// Tells the printer's thread to end, cancelling the printer's subscription, if it gave one,
  /// within seconds; waits for nothing.
  void quit(double seconds);
  /// Ends the printer's thread, letting it cancel the printer's subscription, if it gave one,
  /// within seconds; gives whether it ended within them.
  bool finish(double seconds);

  /// Reads as ready when the printer has answered.
  int fd() const override { return wakeRead_; }
  /// Takes the printer's news and calls answered.
  void wake(double now) override;

 private:
  /// What the feed last said of the printer on standard error.
  enum class Said { kNothing, kAnswers, kSilent, kUnresolved };

  /// The printer's thread: waits for news of the queue or the printer's time, and asks.
  void run();
  /// Decides from the queue's device-uri whether, and where, the printer is asked.
  void decide(const PrinterAttributes& queue);
  /// Resolves a dnssd:// device to the printer's URI; false while it does not resolve.
  bool resolve();
  /// Says on standard error that the printer behind the queue is not asked, and why.
  void notAsked(const std::string& why);
  /// Asks the printer now, saying when it stops or starts answering.
  void ask(bool withJobs);
  /// Wakes the loop.
  void tellLoop();

  const std::string queueName_;
  const double interval_;
  std::function<void()> answered_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  // The printer's thread's cancel flag for libcups, set by finish.
  volatile std::sig_atomic_t quitting_ = 0;

  // What the loop hands the thread and the thread hands back, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PrinterAttributes> queue_;
  bool news_ = false;
  bool job_ = false;
  bool quit_ = false;
  bool done_ = false;
  double quitSeconds_ = 0;
  bool asked_ = false;
  bool decided_ = false;
  bool tried_ = false;
  DeviceAnswer answer_;
  bool everAnswered_ = false;

  // The thread's own.
  std::optional<std::string> decidedFor_;
  std::string deviceUri_;
  std::string shownUri_;
  bool unresolved_ = false;
  std::unique_ptr<PrinterQuery> query_;
  Said said_ = Said::kNothing;
  double askedAt_ = 0;
  bool printing_ = false;
  std::thread thread_;

  // The loop's own.
  std::string queueBefore_;
  DeviceJobMatch match_;
};
