// A printer's subscription held by the feed: taken, looked at, renewed, its events read, cancelled.
#pragma once

#include <string>

#include "PrinterExchange.h"

/// The feed's one subscription at a printer or scheduler, over the printer's exchange: an
/// ippget subscription of the printer, whose events the feed asks for, or, told by the system
/// bus, a dbus:// subscription of the whole scheduler, whose events go to the bus.
class PrinterSubscription {
 public:
  /// What became of the subscription when it was looked at or its events were asked for.
  enum class Events { kNone, kSome, kGone, kRefused, kNoAnswer };

  /// Over exchange, for the printer at uri, whose resource the exchange posts to.
  PrinterSubscription(PrinterExchange& exchange, const std::string& uri);

  /// Whether the feed holds a subscription.
  bool held() const { return id_ != 0; }
  /// Whether the subscription held sends its events to the bus.
  bool toBus() const { return toBus_; }
  /// Whether the printer gave no subscription, so that it is asked for its attributes instead.
  bool refused() const { return refused_; }
  /// Gives the subscription up for asking the printer's attributes each time.
  void pollInstead() { refused_ = true; }
  /// Lets the next subscribe try again after a refusal.
  void mayTryAgain() { refused_ = false; }
  /// Forgets a subscription the server no longer keeps.
  void forget() { id_ = 0; }

  /// Takes a subscription, to the bus or of ippget; gives false when no answer came, and notes
  /// a refusal.
  bool subscribe(bool toBus, std::string& error);
  /// Whether the subscription held is still the feed's own, as it may not be after the server
  /// started again.
  Events check(std::string& error);
  /// Whether events came since the last call, or what became of the subscription.
  Events newEvents(std::string& error);
  /// Extends the lease once half of it has gone.
  void renewIfDue();
  /// Cancels the subscription within the exchange's pass.
  void cancel();
  /// When the lease is next renewed, in seconds on CLOCK_MONOTONIC; kNever without one.
  double renewalDue() const;

 private:
  PrinterExchange& exchange_;
  std::string uri_;
  int id_ = 0;
  bool toBus_ = false;
  bool refused_ = false;
  int lastEvent_ = 0;
  double renewedAt_ = 0;
};
