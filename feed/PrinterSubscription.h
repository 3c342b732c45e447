// A printer's subscription held by the feed: taken, looked at, renewed, its events read, cancelled.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "PrinterExchange.h"
#include "WakeSource.h"

/// A queue's name as the scheduler compares names: in lowercase, its ASCII letters.
std::string printerKey(std::string_view name);

/// The feed's one subscription at a printer or scheduler, over the printer's exchange: an
/// ippget subscription of the printer, whose events the feed asks for, or, told by the system
/// bus, a dbus:// subscription of the whole scheduler, whose events go to the bus. A feed for
/// many queues takes its ippget subscription of the whole scheduler too.
class PrinterSubscription {
 public:
  /// What became of the subscription when it was looked at or its events were asked for.
  enum class Events { kNone, kSome, kGone, kRefused, kNoAnswer };

  /// Over exchange, for the printer at uri, whose resource the exchange posts to; wide takes
  /// every subscription of the whole scheduler.
  PrinterSubscription(PrinterExchange& exchange, const std::string& uri, bool wide = false);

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
  /// What the server said when it last refused a subscription.
  const std::string& refusal() const { return refusal_; }
  /// When the server last refused one, in seconds on CLOCK_MONOTONIC.
  double refusedAt() const { return refusedAt_; }
  /// Forgets a subscription the server no longer keeps.
  void forget() { id_ = 0; }
  /// Gives whether the server said it no longer keeps the subscription since the last call.
  bool takeLost() {
    bool lost = lost_;
    lost_ = false;
    return lost;
  }
  /// Makes the next renewIfDue renew at once, which also shows whether the server still keeps
  /// the subscription.
  void renewSoon() { renewedAt_ = -kNever; }

  /// Takes a subscription, to the bus or of ippget; gives false when no answer came, and notes
  /// a refusal.
  bool subscribe(bool toBus, std::string& error);
  /// Whether the subscription held is still the feed's own, as it may not be after the server
  /// started again.
  Events check(std::string& error);
  /// Whether events came since the last call, or what became of the subscription.
  Events newEvents(std::string& error);
  /// Extends the lease once half of it has gone; a subscription the server no longer keeps is
  /// forgotten and counts as lost.
  void renewIfDue();
  /// Cancels the subscription within the exchange's pass.
  void cancel();
  /// When the lease is next renewed, in seconds on CLOCK_MONOTONIC; kNever without one.
  double renewalDue() const;
  /// The printers that the events read since the last call named, lowercased as the scheduler
  /// compares names; unnamed says whether an event named none, which concerns every queue.
  std::set<std::string> takeNamed(bool& unnamed);
  /// Whether the events read since takeNamed was last called concern the printer whose
  /// printerKey is key: they named it, or an event named no printer.
  bool concerns(const std::string& key) const { return unnamed_ || named_.count(key) != 0; }

 private:
  /// Where the subscription is taken: the printer, or the whole scheduler.
  std::string subscribedUri(bool toBus) const;
  /// Notes the printer that a new event named, or that it named none.
  void noteNamed(const std::string& printer);

  PrinterExchange& exchange_;
  std::string uri_;
  int id_ = 0;
  bool toBus_ = false;
  bool refused_ = false;
  std::string refusal_;
  double refusedAt_ = 0;
  bool lost_ = false;
  int lastEvent_ = 0;
  double renewedAt_ = 0;
  bool wide_ = false;
  std::set<std::string> named_;
  bool unnamed_ = false;
};
