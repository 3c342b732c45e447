// The feed's ear on the system bus: cupsd's signals, which say only that something changed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

/// cupsd's broadcast on the system bus, which every local scheduler sends.
inline constexpr char kSpoolerInterface[] = "com.redhat.PrinterSpooler";

/// The events of a dbus:// subscription, sent by cupsd's dbus notifier.
inline constexpr char kNotifierInterface[] = "org.cups.cupsd.Notifier";

/// What came on the bus since the last look, from cupsd's own connections only.
struct BusNews {
  /// A signal said something changed, or the bus just took the match rules, after which the
  /// state must be asked once.
  bool changed = false;
  /// A broadcast told of a change that every dbus:// subscription of the scheduler has an
  /// event for, so that the feed's notifier must send one too.
  bool broadcast = false;
  /// A dbus:// subscription's event came from cupsd's notifier.
  bool notified = false;
  /// A notifier that had sent events left the bus, as it does when its subscription ends.
  bool notifierGone = false;
  /// The printers that the signals counted named, each as the signal gives it: the broadcast's
  /// queue, the notifier's printer-name.
  std::set<std::string> printers;
  /// A signal counted named no printer (an event of the scheduler itself, or of no queue), more
  /// printers were named than are kept, or the match rules were just taken: every queue must be
  /// asked.
  bool unnamed = false;
};

/// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the system's own socket) that
/// hears cupsd's two interfaces and nothing else, waited on in the feed's own loop; given the
/// names of queues, the bus sends only the signals that name one of them or no printer at all.
/// A signal counts only when its sender runs as root, as cupsd's notifier's user, or as the
/// feed's own user (a scheduler run by a user); the bus is asked once per sender which user
/// that is. After a read that brought signals of other users, the bus is left a moment before
/// the next, so that a flood of them is read in batches rather than a wake-up each; and for a
/// minute from then the rules name their senders, each connection on the bus that may speak
/// for cupsd, so that the bus itself keeps the others' signals from the feed.
class BusWatch {
 public:
  /// Hears the signals of every queue until told which.
  BusWatch() = default;
  /// Hears the signals that name one of the queues, as the scheduler names them, or none;
  /// every signal when there are none.
  explicit BusWatch(std::vector<std::string> queues) { setQueues(std::move(queues)); }
  /// Drops the connection.
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  /// Connects and asks the bus for cupsd's signals, without waiting for the bus; false, with
  /// why in error, when there is no bus to connect to.
  bool open(std::string& error);
  /// Drops the connection.
  void close();
  /// Hears from now on the signals that name one of the queues or none, or every signal when
  /// there are none or more than a connection may hold rules for; the rules in place stay
  /// until the bus has taken the new ones.
  void setQueues(std::vector<std::string> queues);
  /// Whether the feed holds a connection, whether or not the bus has answered yet.
  bool connected() const { return bus_ != nullptr; }
  /// Whether the bus has taken the match rules, so that each signal of cupsd reaches the feed.
  bool listening() const { return bus_ != nullptr && (scoped_ || rules_.complete()); }
  /// The descriptor to wait on, or -1 without a connection or while the bus is left a moment
  /// after a read that brought other users' signals.
  int fd() const;
  /// The poll(2) events to wait for on fd.
  int events() const;
  /// When process is due even if nothing arrives (sd-bus's own timeout, or the end of the
  /// moment the bus is left), in seconds on CLOCK_MONOTONIC; infinity for never.
  double deadline() const;
  /// Handles all that arrived and gives what it said. When the bus went away, the connection
  /// is dropped and error says why.
  BusNews process(std::string& error);

 private:
  /// Match rules asked of the bus together, and how many of them it has taken.
  struct RuleSet {
    std::vector<sd_bus_slot*> slots;
    std::size_t matched = 0;
    /// Whether they hear a queue that the rules before did not, so that the state must be
    /// asked once they are in place.
    bool widen = true;
    bool complete() const { return !slots.empty() && matched == slots.size(); }
  };

  /// What a sender's signals said while the bus was asked who runs it.
  struct Unconfirmed {
    sd_bus_slot* question = nullptr;
    BusNews news;
  };

  /// The rules that hear one connection that may speak for cupsd, while the rules name their
  /// senders, and whether it came onto the bus since then, so that what it said before its
  /// rules were in place went unheard.
  struct SenderRules {
    std::vector<sd_bus_slot*> slots;
    std::size_t matched = 0;
    bool arrived = false;
  };

  /// sd-bus's callbacks, which note what came.
  friend struct BusCallbacks;

  /// Asks the bus for the rules of the queues, into rules; false, with error, when it cannot.
  bool addRules(RuleSet& rules, std::string& error);
  /// Lets the rules go once sd-bus has returned from them.
  void dropRules(RuleSet& rules);
  /// Notes what the bus said of sender's user.
  void confirmed(const std::string& sender, bool trusted);
  /// Whether a connection run by uid may speak for cupsd.
  bool trustedUser(uid_t uid) const;
  /// Watches for a notifier's connection to leave the bus.
  void watchNotifier(const std::string& sender);
  /// Asks the bus who runs sender, unless that is known or being asked; arrived says that it
  /// came onto the bus since the rules began to name their senders.
  void vet(const std::string& sender, bool arrived);
  /// The question of who runs sender, asked of the bus unless it is being asked already;
  /// none when it cannot be asked.
  Unconfirmed* askWhose(const std::string& sender);
  /// From now on, rules that name their senders: the bus lists its connections, each is
  /// vetted, and those that may speak for cupsd get rules of their own.
  void scope(double now);
  /// Back to the rules of the queues, which hear every sender.
  void unscope();
  /// Rules of its own for a connection that may speak for cupsd.
  void hearSender(const std::string& sender, bool arrived);
  /// Lets a connection's rules go.
  void forgetSender(const std::string& sender);

  sd_bus* bus_ = nullptr;
  /// The queues heard, sorted; empty for all.
  std::vector<std::string> queues_;
  /// The rules in place, or being taken after connecting.
  RuleSet rules_;
  /// The rules for new queues, being taken while those in place stay.
  RuleSet nextRules_;
  BusNews news_;
  std::string failure_;
  /// Whether the signals handled since the last read include another user's.
  bool forgedHeard_ = false;
  /// Whether they include a second signal from a sender the bus has yet to say whose it is.
  bool unvettedHeard_ = false;
  /// Until when the bus is left after a read that brought another user's signals; 0 for not.
  double restingUntil_ = 0;
  /// What the bus said of each sender heard: whether it speaks for cupsd.
  std::map<std::string, bool, std::less<>> trusted_;
  /// The senders whose user the bus is being asked for.
  std::map<std::string, Unconfirmed> unconfirmed_;
  /// cupsd's notifiers that sent events, each with the match rule for its leaving.
  std::map<std::string, sd_bus_slot*> notifiers_;
  /// Slots whose work is done, let go once sd-bus has returned from them.
  std::vector<sd_bus_slot*> finished_;
  /// Until when the rules name their senders; 0 while they do not.
  double scopedUntil_ = 0;
  /// Whether the rules of the queues have gone, the senders' all in place.
  bool scoped_ = false;
  /// Whether the bus has listed its connections since the rules began to name their senders.
  bool listed_ = false;
  /// Whether there were more connections that may speak for cupsd than rules for them; the
  /// rules then hear every sender until the connection is made again.
  bool tooManySenders_ = false;
  sd_bus_slot* listing_ = nullptr;
  /// The bus's word of each name that comes or goes, while the rules name their senders.
  sd_bus_slot* arrivals_ = nullptr;
  /// The connections that came onto the bus while being vetted, and those listed that are
  /// still being vetted.
  std::set<std::string, std::less<>> arriving_;
  std::set<std::string, std::less<>> listedUnvetted_;
  std::map<std::string, SenderRules, std::less<>> senders_;
};
