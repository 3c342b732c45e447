// The feed's ear on the system bus: cupsd's signals, which say only that something changed.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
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
  /// The printers that the signals counted named, as they named them.
  std::set<std::string> printers;
  /// A signal counted named no printer, or more printers were named than are kept, so that
  /// every queue must be asked.
  bool unnamed = false;
};

/// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the system's own socket) that
/// hears cupsd's two interfaces and nothing else, waited on in the feed's own loop. A signal
/// counts only when its sender runs as root, as cupsd's notifier's user, or as the feed's own
/// user (a scheduler run by a user); the bus is asked once per sender which user that is.
class BusWatch {
 public:
  BusWatch() = default;
  /// Drops the connection.
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  /// Connects and asks the bus for cupsd's signals, without waiting for the bus; false, with
  /// why in error, when there is no bus to connect to.
  bool open(std::string& error);
  /// Drops the connection.
  void close();
  /// Whether the feed holds a connection, whether or not the bus has answered yet.
  bool connected() const { return bus_ != nullptr; }
  /// Whether the bus has taken both match rules, so that each signal of cupsd reaches the feed.
  bool listening() const { return bus_ != nullptr && matched_ == kMatches; }
  /// The descriptor to wait on, or -1 without a connection.
  int fd() const;
  /// The poll(2) events to wait for on fd.
  int events() const;
  /// When process is due even if nothing arrives, in seconds on CLOCK_MONOTONIC; infinity for
  /// never.
  double deadline() const;
  /// Handles all that arrived and gives what it said. When the bus went away, the connection
  /// is dropped and error says why.
  BusNews process(std::string& error);

 private:
  static constexpr int kMatches = 2;

  /// What a sender's signals said while the bus was asked who runs it.
  struct Unconfirmed {
    sd_bus_slot* question = nullptr;
    BusNews news;
  };

  /// sd-bus's callbacks, which note what came.
  friend struct BusCallbacks;

  /// Notes a signal of the interface from sender, at once or once its user is known.
  void heard(const std::string& sender, bool fromNotifier);
  /// Notes what the bus said of sender's user.
  void confirmed(const std::string& sender, bool trusted);
  /// Whether a connection run by uid may speak for cupsd.
  bool trustedUser(uid_t uid) const;
  /// Watches for a notifier's connection to leave the bus.
  void watchNotifier(const std::string& sender);

  sd_bus* bus_ = nullptr;
  int matched_ = 0;
  BusNews news_;
  std::string failure_;
  /// What the bus said of each sender heard: whether it speaks for cupsd.
  std::map<std::string, bool> trusted_;
  /// The senders whose user the bus is being asked for.
  std::map<std::string, Unconfirmed> unconfirmed_;
  /// cupsd's notifiers that sent events, each with the match rule for its leaving.
  std::map<std::string, sd_bus_slot*> notifiers_;
  /// Slots whose work is done, let go once sd-bus has returned from them.
  std::vector<sd_bus_slot*> finished_;
};
