// What a scheduler says of all its queues at once, looked at each interval to name the queues that changed.
#pragma once

#include <map>
#include <set>
#include <string>

#include "PrinterExchange.h"

/// The state of every queue of the scheduler and the jobs not yet done, read in two requests
/// (CUPS-Get-Printers, and Get-Jobs of the whole scheduler) and kept from one look to the next,
/// so that the queues whose state or jobs changed between two looks are named: a room's events
/// when the scheduler gives it no subscription.
class SchedulerDigest {
 public:
  /// What a look found.
  enum class Look { kDone, kRefused, kNoAnswer };

  /// Looks again over exchange, within its pass: adds to named the queues (as printerKey
  /// gives their names) whose state or jobs changed since the last look, and sets unnamed at
  /// the first look, since which everything counts as changed. kRefused when the scheduler
  /// answers these requests with an error, kNoAnswer, with error, when it does not answer.
  Look look(PrinterExchange& exchange, std::set<std::string>& named, bool& unnamed,
            std::string& error);

 private:
  /// Each queue's state and jobs as the last look read them, in words, by printerKey.
  std::map<std::string, std::string> seen_;
  bool looked_ = false;
};
