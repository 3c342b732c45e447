// A subscription held by the feed, which decides for itself: taken, kept, renewed, given up for
// polling, and why.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "PrinterExchange.h"
#include "WakeSource.h"

/// A queue's name as the scheduler compares names: in lowercase, its ASCII letters.
std::string printerKey(std::string_view name);

/// The feed's one subscription at a printer or a scheduler, over the exchange that talks to it.
/// Once a pass, before anything is asked, keep takes it, looks whether a server that may have
/// started again still holds it, renews its lease, and changes its delivery when the feed wants
/// the other; a server that refuses one is asked again later, and meanwhile polled. The events
/// go to the system bus (a dbus:// subscription, for a scheduler on this machine) or are
/// pulled by the feed (ippget).
class PrinterSubscription {
 public:
  /// Where the subscription's events go.
  enum class Delivery {
    /// To the system bus, by cupsd's dbus notifier.
    kBus,
    /// Kept at the server until the feed asks for them (ippget).
    kPull,
  };

  /// What pull found.
  enum class Events { kNone, kSome, kNoAnswer };

  /// Over exchange, at uri: a printer's, or the scheduler's for all its queues, whose events
  /// then name the queue each concerns.
  PrinterSubscription(PrinterExchange& exchange, std::string uri, bool wholeScheduler);

  /// Takes, keeps or renews the subscription, delivered as wanted; false, with error, when the
  /// server did not answer. A subscription the server refuses leaves the feed polling.
  bool keep(Delivery wanted, std::string& error);
  /// The events that came since the last pull, for a subscription pulled; a subscription that
  /// the server no longer keeps, or that gives no events, goes, and the feed asks everything.
  Events pull(std::string& error);
  /// Cancels the subscription within the exchange's pass.
  void cancel();

  /// Whether the feed holds a subscription delivered so.
  bool holds(Delivery delivery) const { return id_ != 0 && delivery_ == delivery; }
  /// What the server said when it refused a subscription to the bus, while it refuses one;
  /// empty otherwise.
  std::string busRefusal() const;
  /// Notes that the server did not answer a pass: one that refused a subscription to be
  /// pulled may give one once it answers again.
  void unanswered();
  /// Gives whether the server said, since the last call, that it no longer keeps the
  /// subscription, or dropped it for one delivered otherwise.
  bool takeLost();
  /// Gives whether, since the last call, a change may have gone untold: a subscription new, or
  /// lost, or events given up. The whole state is then asked.
  bool takeUntold();
  /// Makes the next keep renew at once, which also shows whether the server still holds it,
  /// after something that may have ended it without a word.
  void renewSoon() { renewedAt_ = -kNever; }
  /// When the next keep is due for the subscription's sake: to renew its lease, or to ask for
  /// one again after a refusal; kNever when neither is due.
  double dueAt() const;
  /// The printers that the events pulled since the last call named, as printerKey gives their
  /// names; unnamed says whether an event named none, which concerns every queue.
  std::set<std::string> takeNamed(bool& unnamed);

 private:
  /// Takes a subscription delivered so; gives false when no answer came, and notes a refusal.
  bool subscribe(Delivery delivery, std::string& error);
  /// Whether the subscription held is still the feed's own, as it may not be after the server
  /// started again; false, with error, when the server did not answer.
  bool check(std::string& error);
  /// Extends the lease once half of it has gone; false, with error, when the server did not
  /// answer.
  bool renewIfDue(std::string& error);
  /// Forgets a subscription the server no longer keeps.
  void lose();

  PrinterExchange& exchange_;
  std::string uri_;
  bool wholeScheduler_;
  int id_ = 0;
  Delivery delivery_ = Delivery::kPull;
  /// Whether the server refused the last subscription asked for, delivered as refusedFor_.
  bool refused_ = false;
  Delivery refusedFor_ = Delivery::kPull;
  std::string refusal_;
  double refusedAt_ = 0;
  bool lost_ = false;
  bool untold_ = false;
  int lastEvent_ = 0;
  double renewedAt_ = 0;
  std::set<std::string> named_;
  bool unnamed_ = false;
};
