// The subscription's renewal as a source of the feed's loop, for a feed the bus tells and that asks nothing else.
#pragma once

#include "PrinterSource.h"
#include "WakeSource.h"

/// Wakes the loop when the printer's subscription is due for renewal while the bus tells the
/// feed, which otherwise asks the scheduler only when signalled; the renewal rides on a
/// question.
class SubscriptionRenewal : public WakeSource {
 public:
  /// For the printer whose subscription it renews.
  explicit SubscriptionRenewal(PrinterSource& printer) : printer_(printer) {}

  /// When the lease is half gone.
  double dueAt() const override { return printer_.renewalDue(); }
  /// Asks the printer, which renews the lease.
  void wake(double) override { printer_.ask(); }

 private:
  PrinterSource& printer_;
};
