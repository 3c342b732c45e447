// A printer named by its ipp:// URI as a source of the loop: asked each interval, shown when
// answered.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "FeedStatus.h"
#include "NetworkPrinter.h"
#include "StatusKeeper.h"
#include "WakeSource.h"

/// A printer named on the command line by its ipp:// or ipps:// URI, asked each interval over
/// a connection of its own (less often after failures in a row), each answer shown in the
/// status file.
class PrinterSource : public WakeSource {
 public:
  /// The printer at uri, asked every interval seconds; stop and cancel end its waits as
  /// PrinterExchange's do; open is the signal mask that lets stop signals in while the printer
  /// is asked; keeper keeps its file.
  PrinterSource(std::string uri, double interval, const std::atomic<bool>& stop,
                const volatile int* cancel, const sigset_t& open, StatusKeeper& keeper);

  /// Asks the printer now and keeps the answer, showing nothing; gives whether it answered. A
  /// stop signal that cuts the question short says nothing of the printer.
  bool question();
  /// Shows the last answer.
  void show();
  /// Cancels the subscription, waiting for the printer at most seconds.
  void unsubscribe(double seconds) { printer_.unsubscribe(seconds); }

  /// The next interval.
  double dueAt() const override;
  /// Asks the printer and shows the answer.
  void wake(double now) override;

 private:
  std::string uri_;
  double interval_;
  const std::atomic<bool>& stop_;
  sigset_t open_;
  StatusKeeper& keeper_;
  NetworkPrinter printer_;
  PrinterAttributes attributes_;
  std::vector<JobAttributes> jobs_;
  bool answering_ = true;
  int failures_ = 0;
  double askedAt_ = 0;
};
