// A printer asked by its ipp:// URI over a connection of its own, kept fresh by its own
// subscription.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "FeedStatus.h"
#include "PrinterExchange.h"
#include "PrinterQuery.h"
#include "PrinterSubscription.h"

/// A printer named by its ipp:// or ipps:// URI, asked over a connection kept open between
/// questions. Where the printer gives an ippget subscription, each ask is one Get-Notifications,
/// and the attributes are asked again after an event, while a job waits (of which a printer
/// may send no event), and every few seconds in case an event was lost; elsewhere every ask
/// asks for them.
class NetworkPrinter {
 public:
  /// For the printer at uri; nothing is sent until the first ask. stop and cancel end its
  /// waits as PrinterExchange's do.
  NetworkPrinter(std::string uri, const std::atomic<bool>& stop, const volatile int* cancel);
  /// Cancels the subscription, waiting for the printer at most a pass.
  ~NetworkPrinter();
  NetworkPrinter(const NetworkPrinter&) = delete;
  NetworkPrinter& operator=(const NetworkPrinter&) = delete;

  /// Sets the jobs each ask reads.
  void setJobs(PrinterQuery::Jobs jobs) { query_.setJobs(jobs); }
  /// Gives the printer's attributes and jobs, as they are now, within one pass; on anything but
  /// kAnswered, error says what went wrong.
  Asked ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs, std::string& error);
  /// Whether the last failed ask failed because the printer wants a login.
  bool wantsLogin() const { return exchange_.wantsLogin(); }
  /// Cancels the subscription, if there is one, waiting for the printer at most seconds, even
  /// once stop is set.
  void unsubscribe(double seconds);

 private:
  /// One ask within the pass already started.
  Asked askOnce(std::string& error);
  /// Whether the last answer holds a job waiting or held.
  bool jobWaiting() const;

  std::string uri_;
  bool resolved_ = false;
  PrinterExchange exchange_;
  PrinterSubscription subscription_;
  PrinterQuery query_;
  PrinterAttributes attributes_;
  std::vector<JobAttributes> jobs_;
  double askedAt_ = 0;
};
