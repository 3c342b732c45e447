// The printer behind a queue asked over IPP, on a thread of its own so that it never holds the
// queue back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceJob.h"
#include "FeedStatus.h"
#include "NetworkPrinter.h"
#include "PrinterBehind.h"

/// While the printer prints, it is asked each interval; while idle, at most this often; a
/// dnssd:// device that does not resolve is looked for again as often.
inline constexpr double kIdleDeviceSeconds = 2;

/// The IPP printer a CUPS queue sends its jobs to (an ipp://, ipps:// or dnssd:// device),
/// asked beside the queue over a connection of its own, on a thread of its own, so that the
/// panel shows the printer's paper, ink, pages and state however slow the printer is. The loop
/// wakes on its descriptor when the printer has answered, or failed to.
class IppPrinterBehind : public PrinterBehind {
 public:
  /// For the queue named so on standard error, whose device is deviceUri; the printer is asked
  /// each interval seconds while it prints; news is called on the loop's thread after each of
  /// its answers.
  IppPrinterBehind(std::string queueName, const std::string& deviceUri, double interval,
                   std::function<void()> news);
  /// Ends the printer's thread, as finish does.
  ~IppPrinterBehind() override;
  IppPrinterBehind(const IppPrinterBehind&) = delete;
  IppPrinterBehind& operator=(const IppPrinterBehind&) = delete;

  /// Hands the queue's answer to the printer's thread, which asks the printer at once when the
  /// queue's news is new.
  void follow(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs) override;
  /// The record of the queue and the printer; only the loop's thread asks.
  PrinterStatus status(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs,
                       const std::vector<JobAttributes>& rivals,
                       const PrinterStatus& last) override;
  /// The queue's job is found among the printer's by its rivals too.
  bool needsRivals() const override { return true; }
  /// Waits for the printer's first answer, or the word that it is not asked.
  void awaitAnswer(double seconds, const sigset_t& open) override;
  /// Tells the printer's thread to end.
  void quit(double seconds) override;
  /// Waits for the printer's thread to end.
  void finish(double seconds) override;

  /// Reads as ready when the printer has answered.
  int fd() const override { return wakeRead_; }
  /// Takes the printer's news and calls news.
  void wake(double now) override;

 private:
  /// The printer's thread: waits for news of the queue or the printer's time, and asks.
  void run();
  /// Resolves a dnssd:// device to the printer's URI; false while it does not resolve.
  bool resolve();
  /// Asks the printer now, saying when it stops or starts answering.
  void ask(bool withJobs);
  /// Wakes the loop.
  void tellLoop();

  const double interval_;
  std::function<void()> news_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  /// Set by quit: the printer's thread's waits end at once.
  std::atomic<bool> quitting_{false};

  // What the loop hands the thread and the thread hands back, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PrinterAttributes> queue_;
  bool queueNews_ = false;
  bool job_ = false;
  bool quit_ = false;
  bool done_ = false;
  double quitSeconds_ = 0;
  /// Whether the printer is asked: until it asks for a login.
  bool asked_ = true;
  /// Whether a question has ended since the thread began.
  bool tried_ = false;
  DeviceAnswer answer_;
  bool everAnswered_ = false;

  // The thread's own.
  std::string deviceUri_;
  std::string shownUri_;
  bool unresolved_ = false;
  std::unique_ptr<NetworkPrinter> printer_;
  double askedAt_ = 0;
  bool printing_ = false;
  std::thread thread_;

  // The loop's own.
  DeviceJobMatch match_;
};
