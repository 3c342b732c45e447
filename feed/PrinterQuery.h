// The feed's edge to the printer: one IPP connection, the printer's attributes and its jobs.
#pragma once

#include <cups/cups.h>

#include <csignal>
#include <string>
#include <vector>

#include "FeedStatus.h"

/// How long one pass of questions may take before the printer counts as not answering.
inline constexpr int kAnswerTimeoutMs = 5000;

/// The largest answer the feed reads; printers send a few kilobytes.
inline constexpr std::size_t kAnswerMax = 1 << 20;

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
    /// The job printing and the last few completed, as for the printer behind a queue.
    kCurrentAndRecent,
    /// None, for a printer whose jobs do not matter at the moment.
    kNone,
  };
  /// Sets the jobs the next asks read; kCurrentAndNext until set.
  void setJobs(Jobs jobs) { jobsAsked_ = jobs; }

  /// Whether the last failed ask failed because the printer wants a login.
  bool wantsLogin() const { return wantsLogin_; }

  /// Cancels the subscription, if there is one, waiting for the printer at most seconds, even
  /// once stop is set.
  void unsubscribe(double seconds);

  /// Whether the printer is a queue of a scheduler on this machine, which may tell its system
  /// bus of its changes.
  bool onThisMachine() const;

  /// Whether the system bus tells the feed of the scheduler's changes: then the subscription's
  /// events go to the bus (a dbus:// subscription of the whole scheduler) rather than being
  /// asked for, and each ask asks for the whole state; the kind of subscription changes on the
  /// next ask.
  void setTold(bool told);

  /// When the subscription's lease is next renewed by an ask, in seconds on CLOCK_MONOTONIC;
  /// infinity without a subscription.
  double renewalDue() const;

  /// The open connection's descriptor, which reads as ready when the printer closes it; -1
  /// without one.
  int connectionFd() const;

 private:
  /// What became of the subscription when its events were asked for.
  enum class Events { kNone, kSome, kGone, kRefused, kNoAnswer };

  /// One pass of ask, within the deadline already set.
  bool askOnce(std::string& error);
  /// Works out the printer's URI and where to connect, once.
  bool resolve(std::string& error);
  /// Opens the connection, or opens it again when the printer closed it while it lay idle.
  bool openConnection(std::string& error);
  /// Closes the connection; the subscription stays, for the printer still keeps it.
  void closeConnection();
  /// A request of the operation for this printer, or for the printer at uri, and this user.
  ipp_t* newRequest(ipp_op_t operation, const std::string& uri) const;
  ipp_t* newRequest(ipp_op_t operation) const { return newRequest(operation, uri_); }
  /// Sends the request and reads its answer, once more on a new connection when a kept one
  /// had been closed; frees the request. Gives the answer, whatever its status, or nothing,
  /// with error set, when no IPP answer came.
  ipp_t* exchange(ipp_t* request, std::string& error);
  /// One try of exchange on the open connection; retry says whether a new connection may help.
  ipp_t* tryExchange(ipp_t* request, std::string& error, bool& retry);
  /// Asks for the printer's attributes and its current and next jobs, and keeps them.
  bool askAttributes(std::string& error);
  /// Asks for the jobs of one state, at most limit of them (0 for all), appending to jobs_.
  bool askJobs(const char* whichJobs, int limit, std::string& error);
  /// Takes an ippget subscription, or notes that the printer gives none; false when no answer
  /// came.
  bool subscribe(std::string& error);
  /// Whether the subscription the feed holds is still its own, as after the server restarted.
  Events checkSubscription(std::string& error);
  /// Whether events came since the last call, or what became of the subscription.
  Events newEvents(std::string& error);
  /// Cancels the subscription within the pass's time.
  void cancelSubscription();
  /// Extends the subscription's lease.
  void renew();
  /// Whether the pass may go on waiting for the printer.
  bool mayWait() const;
  static int keepWaiting(http_t* http, void* query);

  std::string printer_;
  const volatile std::sig_atomic_t* stop_;
  std::string uri_;
  std::string host_;
  std::string resource_;
  int port_ = 0;
  http_encryption_t encryption_ = HTTP_ENCRYPTION_IF_REQUESTED;
  http_t* http_ = nullptr;
  bool reopened_ = false;
  bool recheck_ = false;
  PrinterAttributes attributes_;
  std::vector<JobAttributes> jobs_;
  int subscription_ = 0;
  bool told_ = false;
  bool subscribedTold_ = false;
  int lastEvent_ = 0;
  bool polling_ = false;
  bool jobsByState_ = true;
  Jobs jobsAsked_ = Jobs::kCurrentAndNext;
  bool wantsLogin_ = false;
  double deadline_ = 0;
  bool heedStop_ = true;
  bool timedOut_ = false;
  double askedAt_ = 0;
  double renewedAt_ = 0;
};
