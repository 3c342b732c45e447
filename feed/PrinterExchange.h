// The feed's exchange with one printer: its connection, the pass's deadline, the answer's size cap
// and reconnecting.
#pragma once

#include <cups/cups.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

/// How long one pass of questions may take before the printer counts as not answering.
inline constexpr int kAnswerTimeoutMs = 5000;

/// The same pass's time in seconds.
inline constexpr double kAnswerTimeoutSeconds = kAnswerTimeoutMs / 1000.0;

/// The largest answer the feed reads; printers send a few kilobytes.
inline constexpr std::size_t kAnswerMax = 1 << 20;

class DeadlineGuard;

/// The longest URI the feed builds or takes apart.
inline constexpr std::size_t kUriMax = 1024;

/// The parts of a URI the feed connects by.
struct UriParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string resource;
};

/// The parts of uri, or nothing when it is not one.
std::optional<UriParts> separateUri(const std::string& uri);

/// The URI of the scheduler the feed talks to, for what concerns all its queues.
std::string schedulerUri();

/// Frees an IPP message with the library's own call.
struct IppFree {
  void operator()(ipp_t* message) const { ippDelete(message); }
};

/// An IPP request or answer, freed when it goes.
using IppMessage = std::unique_ptr<ipp_t, IppFree>;

/// A request of the operation for the printer at uri, from this user.
IppMessage newRequest(ipp_op_t operation, const std::string& uri);

/// One IPP connection to a printer or scheduler, kept open between questions, over which each
/// question is sent and its answer read whole within the pass's deadline, whatever the peer
/// sends: a wait without bytes is cut by libcups's timeout callback, a peer that never stops
/// sending by a guard that shuts the connection's reading side at the deadline.
class PrinterExchange {
 public:
  /// Once stop is set, by any thread or a signal handler, any wait for the printer ends within
  /// a tenth of a second. libcups also gives up connecting at once when cancel, its own flag,
  /// is nonzero: only an exchange on the thread whose signal handler sets it has one, since
  /// libcups reads it as a plain int.
  PrinterExchange(const std::atomic<bool>& stop, const volatile int* cancel);
  /// Closes the connection.
  ~PrinterExchange();
  PrinterExchange(const PrinterExchange&) = delete;
  PrinterExchange& operator=(const PrinterExchange&) = delete;

  /// Where to connect, and the resource each request is posted to.
  void setServer(std::string host, int port, http_encryption_t encryption, std::string resource);
  /// The resource requests are posted to, such as /printers/office or /ipp/print.
  const std::string& resource() const { return resource_; }

  /// Starts a pass that may last seconds; with heedStop false it goes on once stop is set, as
  /// the subscription's cancelling at the end does.
  void startPass(double seconds, bool heedStop = true);
  /// Whether the pass may go on waiting for the printer.
  bool mayWait() const;

  /// Opens the connection, or opens it again when the printer closed it while it lay idle.
  bool open(std::string& error);
  /// Sends the request and reads its answer, once more on a new connection when a kept one had
  /// been closed. Gives the answer, whatever its status, or nothing, with error set, when no
  /// IPP answer came within the pass.
  IppMessage exchange(IppMessage request, std::string& error);
  /// Whether a connection was opened since the last call, to a server that may have started
  /// again meanwhile.
  bool takeNewConnection();
  /// Whether the last question failed because the printer wants a login.
  bool wantsLogin() const { return wantsLogin_; }
  /// The open connection's descriptor, which reads as ready when the peer closes it; -1 without
  /// one.
  int fd() const;
  /// Closes the connection.
  void close();

 private:
  /// One try of exchange on the open connection; retry says whether a new connection may help.
  IppMessage tryExchange(ipp_t* request, std::string& error, bool& retry);
  /// What went wrong with the connection, in words.
  std::string failure(http_status_t status) const;
  static int keepWaiting(http_t* http, void* exchange);

  const std::atomic<bool>& stop_;
  const volatile int* cancel_;
  std::string host_;
  int port_ = 0;
  http_encryption_t encryption_ = HTTP_ENCRYPTION_IF_REQUESTED;
  std::string resource_;
  http_t* http_ = nullptr;
  std::unique_ptr<DeadlineGuard> guard_;
  bool reopened_ = false;
  bool newConnection_ = false;
  bool closeAfter_ = false;
  bool wantsLogin_ = false;
  double deadline_ = 0;
  bool heedStop_ = true;
  bool timedOut_ = false;
};
