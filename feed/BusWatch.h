// The feed's ear on the system bus: cupsd's signals, which say only that something changed.
#pragma once

#include <string>

struct sd_bus;

/// cupsd's broadcast on the system bus, which every local scheduler sends.
inline constexpr char kSpoolerInterface[] = "com.redhat.PrinterSpooler";

/// The events of a dbus:// subscription, sent by cupsd's dbus notifier.
inline constexpr char kNotifierInterface[] = "org.cups.cupsd.Notifier";

/// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the system's own socket) that
/// hears cupsd's two interfaces and nothing else, waited on in the feed's own loop.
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
  /// Handles all that arrived; gives whether a signal said something changed, or the bus just
  /// took the match rules, after which the state must be asked once. When the bus went away,
  /// the connection is dropped and error says why.
  bool process(std::string& error);

 private:
  static constexpr int kMatches = 2;

  /// sd-bus's callbacks, which note what came.
  friend struct BusCallbacks;

  sd_bus* bus_ = nullptr;
  int matched_ = 0;
  bool signalled_ = false;
  std::string failure_;
};
