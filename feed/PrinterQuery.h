// The feed's questions to a printer: its attributes and its jobs, kept fresh by its subscription.
#pragma once

#include <cups/cups.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FeedStatus.h"
#include "PrinterExchange.h"
#include "PrinterSubscription.h"

/// Whether the printer is named by an ipp:// or ipps:// URI, rather than as a CUPS queue.
bool isPrinterUri(const std::string& printer);

/// A printer named as lp -d names one, by an ipp:// or ipps:// URI, or CUPS's default when
/// empty, asked over a connection kept open between questions. Where the printer takes an
/// ippget subscription, each question is one Get-Notifications and the attributes are asked
/// again after an event, and every few seconds in case an event was lost; elsewhere every
/// question asks for them.
class PrinterQuery {
 public:
  /// Names the printer; nothing is sent until the first ask. A nonzero stop cuts any wait for
  /// the printer short within a tenth of a second; a signal handler may set it.
  PrinterQuery(std::string printer, const volatile std::sig_atomic_t* stop);
  /// A queue of the scheduler that another query's exchange, shared, talks to: this one holds
  /// no subscription and asks for the whole state each time.
  PrinterQuery(std::string printer, PrinterExchange& shared);
  /// Cancels the subscription and closes the connection.
  ~PrinterQuery();
  PrinterQuery(const PrinterQuery&) = delete;
  PrinterQuery& operator=(const PrinterQuery&) = delete;

  /// Gives the printer's attributes and its current and next jobs, as they are now; gives
  /// false, with what went wrong in error, when the printer does not answer within the pass's
  /// time or answers with an error.
  bool ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs, std::string& error);

  /// Which of the printer's jobs each ask reads.
  enum class Jobs {
    /// The job printing and the one the printer takes next.
    kCurrentAndNext,
    /// The jobs printing or waiting and the last few completed, as for the printer behind a
    /// queue.
    kCurrentAndRecent,
    /// None, for a printer whose jobs do not matter at the moment.
    kNone,
  };
  /// Sets the jobs the next asks read; kCurrentAndNext until set.
  void setJobs(Jobs jobs) { jobsAsked_ = jobs; }

  /// Whether each ask of a queue with a job printing also reads the jobs that the scheduler's
  /// other queues on the same device are printing; off until set.
  void setReadRivals(bool read) { readRivals_ = read; }
  /// Those jobs, as the last ask read them.
  const std::vector<JobAttributes>& rivals() const { return rivals_; }

  /// Whether the last failed ask failed because the printer wants a login.
  bool wantsLogin() const { return exchange_.wantsLogin(); }

  /// Cancels the subscription, if there is one, waiting for the printer at most seconds, even
  /// once stop is set.
  void unsubscribe(double seconds);

  /// Whether the printer is a queue of a scheduler on this machine, which may tell its system
  /// bus of its changes.
  bool onThisMachine() const;

  /// Makes the query speak for many queues of its scheduler: its subscription, of either kind,
  /// is of the whole scheduler, and its exchange may be shared with their queries; off until
  /// set, before the first ask.
  void speakForMany() { many_ = true; }
  /// The exchange, for the queries of other queues of the same scheduler to share.
  PrinterExchange& exchange() { return exchange_; }
  /// The printers that the subscription's events named since the last call, as printerKey
  /// gives their names; unnamed says whether an event named none.
  std::set<std::string> takeNamed(bool& unnamed);

  /// Whether the system bus tells the feed of the scheduler's changes: then the subscription's
  /// events go to the bus (a dbus:// subscription of the whole scheduler) rather than being
  /// asked for, and each ask asks for the whole state; the kind of subscription changes on the
  /// next ask.
  void setTold(bool told);

  /// Whether the feed holds an ippget subscription, whose events each ask reads.
  bool pollsEvents() const {
    return subscription_ && subscription_->held() && !subscription_->toBus();
  }
  /// Whether the feed holds a dbus:// subscription, whose events go to the bus.
  bool subscribedToBus() const {
    return subscription_ && subscription_->held() && subscription_->toBus();
  }
  /// Why the scheduler gave no dbus:// subscription, while it gives none; empty otherwise.
  std::string busRefusal() const;
  /// Gives whether the scheduler said, at a check or a renewal since the last call, that it no
  /// longer keeps the subscription; a new one is taken on the same ask.
  bool takeLost();
  /// Makes the next ask look whether the scheduler still keeps the subscription, by renewing
  /// it, after something that may have ended it without a word.
  void checkSoon();

  /// When the subscription's lease is next renewed by an ask, in seconds on CLOCK_MONOTONIC;
  /// kNever without a subscription.
  double renewalDue() const;

  /// The open connection's descriptor, which reads as ready when the printer closes it; -1
  /// without one.
  int connectionFd() const { return exchange_.fd(); }

 private:
  /// One pass of ask, within the deadline already set.
  bool askOnce(std::string& error);
  /// Works out the printer's URI and where to connect, once.
  bool resolve(std::string& error);
  /// Asks for the printer's attributes and its current and next jobs, and keeps them.
  bool askAttributes(std::string& error);
  /// Asks for the jobs of one state, at most limit of them (0 for all), appending to jobs_.
  bool askJobs(const char* whichJobs, int limit, std::string& error);
  /// Asks the scheduler for the jobs its other queues on the same device are printing that
  /// have the name and user of the queue's job printing, own, and keeps them in rivals_.
  bool askRivals(const JobAttributes& own, std::string& error);
  /// The device-uri of the scheduler's queue at uri, asked at most once a minute.
  std::string deviceUriOf(const std::string& uri, std::string& error);
  /// Whether the last answer holds a job waiting or held, which a queue's ippget subscription
  /// tells nothing of.
  bool jobWaiting() const;
  /// Whether the events the subscription holds ask for the attributes again; false, with
  /// error, when the printer did not answer.
  bool eventsSay(bool& fresh, std::string& error);

  std::string printer_;
  /// The queue's name at the scheduler, without an instance; empty for a printer's URI.
  std::string queueName_;
  std::string uri_;
  /// The query's own exchange, or none when it shares another's.
  std::unique_ptr<PrinterExchange> ownExchange_;
  PrinterExchange& exchange_;
  bool many_ = false;
  std::optional<PrinterSubscription> subscription_;
  PrinterAttributes attributes_;
  std::vector<JobAttributes> jobs_;
  bool readRivals_ = false;
  std::vector<JobAttributes> rivals_;
  /// The device-uri of each queue asked, and when it was asked.
  std::map<std::string, std::pair<std::string, double>> deviceUris_;
  bool told_ = false;
  bool jobsByState_ = true;
  Jobs jobsAsked_ = Jobs::kCurrentAndNext;
  double askedAt_ = 0;
  bool lost_ = false;
};
