// The feed's edge to the printer: one IPP connection, the printer's attributes and its jobs.
#pragma once

#include <cups/cups.h>

#include <string>
#include <vector>

#include "FeedStatus.h"

/// How long a printer has to answer before the feed counts it as not answering.
inline constexpr int kAnswerTimeoutMs = 5000;

/// A printer named as lp -d names one, by an ipp:// or ipps:// URI, or CUPS's default when
/// empty, asked over a connection kept open between questions. Where the printer takes an
/// ippget subscription, each question is one Get-Notifications and the attributes are asked
/// again only after an event; elsewhere every question asks for them.
class PrinterQuery {
 public:
  /// Names the printer; nothing is sent until the first ask.
  explicit PrinterQuery(std::string printer);
  /// Cancels the subscription and closes the connection.
  ~PrinterQuery();
  PrinterQuery(const PrinterQuery&) = delete;
  PrinterQuery& operator=(const PrinterQuery&) = delete;

  /// Gives the printer's attributes and its jobs not yet completed, as they are now; gives
  /// false, with what went wrong in error, when the printer does not answer or answers with an
  /// error.
  bool ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs, std::string& error);

  /// Cancels the subscription, if there is one, so the printer stops keeping its events.
  void unsubscribe();

 private:
  /// Works out the printer's URI and where to connect, once.
  bool resolve(std::string& error);
  /// Opens the connection unless it is open.
  bool connect(std::string& error);
  /// Closes the connection and forgets the subscription.
  void disconnect();
  /// A request of the operation for this printer and user.
  ipp_t* newRequest(ipp_op_t operation) const;
  /// Sends the request and frees it; gives the answer, or nothing when no IPP came back, and
  /// in heard whether any answer came.
  ipp_t* send(ipp_t* request, std::string& error, bool* heard = nullptr);
  /// Asks for the printer's attributes and its jobs, and keeps them.
  bool askAttributes(std::string& error);
  /// Takes an ippget subscription, or notes that the printer gives none; false when no answer
  /// came.
  bool subscribe(std::string& error);
  /// The number of events since the last call, or -1 or -2 when there is no answer or no
  /// subscription any more.
  int newEvents(std::string& error);
  /// Extends the subscription's lease.
  void renew();

  std::string printer_;
  std::string uri_;
  std::string host_;
  std::string resource_;
  int port_ = 0;
  http_encryption_t encryption_ = HTTP_ENCRYPTION_IF_REQUESTED;
  http_t* http_ = nullptr;
  PrinterAttributes attributes_;
  std::vector<JobAttributes> jobs_;
  int subscription_ = 0;
  int sequence_ = 1;
  bool polling_ = false;
  double askedAt_ = 0;
  double renewedAt_ = 0;
};
