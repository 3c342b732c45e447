// The feed's edge to the printer: one IPP connection, the printer's attributes and its jobs.
#pragma once

#include <cups/cups.h>

#include <string>
#include <vector>

#include "FeedStatus.h"

/// How long a printer has to answer before the feed counts it as not answering.
inline constexpr int kAnswerTimeoutMs = 5000;

/// A printer named as lp -d names one, by an ipp:// or ipps:// URI, or CUPS's default when
/// empty, asked over a connection kept open between questions.
class PrinterQuery {
 public:
  /// Names the printer; nothing is sent until the first ask.
  explicit PrinterQuery(std::string printer);
  ~PrinterQuery();
  PrinterQuery(const PrinterQuery&) = delete;
  PrinterQuery& operator=(const PrinterQuery&) = delete;

  /// Asks for the printer's attributes and its jobs not yet completed; gives false, with what
  /// went wrong in error, when the printer does not answer or answers with an error.
  bool ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs, std::string& error);

 private:
  bool resolve(std::string& error);
  ipp_t* request(ipp_op_t operation, const char* const* attributes, int count,
                 std::string& error);

  std::string printer_;
  std::string uri_;
  std::string host_;
  std::string resource_;
  int port_ = 0;
  http_encryption_t encryption_ = HTTP_ENCRYPTION_IF_REQUESTED;
  http_t* http_ = nullptr;
};
