// The feed's exchange with one printer: its connection, the pass's deadline, the answer's size cap
// and reconnecting.
#include "PrinterExchange.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "MonotonicClock.h"
#include "QuietThread.h"

namespace {

// A signal handler may set the stop flag, which it may only if the flag needs no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr double kMillisecondsPerSecond = 1000;
// How often a wait for the printer looks whether the pass is out of time or the feed must stop.
constexpr double kWaitStepSeconds = 0.1;
constexpr std::size_t kReadPiece = 16384;

// The feed runs unattended: a printer that asks for a login gets none, rather than a prompt.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// An answer held in memory, handed to ippReadIO a piece at a time.
struct AnswerBytes {
  std::string bytes;
  std::size_t read = 0;
};

ssize_t readAnswer(void* source, ipp_uchar_t* buffer, size_t length) {
  auto* answer = static_cast<AnswerBytes*>(source);
  std::size_t count = std::min(length, answer->bytes.size() - answer->read);
  std::memcpy(buffer, answer->bytes.data() + answer->read, count);
  answer->read += count;
  return static_cast<ssize_t>(count);
}

}  // namespace

// Shuts the reading side of a connection at the pass's deadline, from a thread of its own:
// libcups asks the timeout callback only after a quiet while, so a peer that sends without end
// (header lines, a trickle, a body) is never cut by it. Each question arms the guard with a
// duplicate of the connection's descriptor, so that the guard never touches a descriptor the
// connection has closed meanwhile.
class DeadlineGuard {
 public:
  ~DeadlineGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      release();
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Arms the guard for the connection on fd until the deadline, in seconds on the monotonic
  // clock, or until stop, when given, is set.
  void arm(int fd, double deadline, const std::atomic<bool>* stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    release();
    socket_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    deadline_ = steadyAt(deadline);
    stop_ = stop;
    if (!thread_.joinable()) start();
    changed_.notify_one();
  }

  // Disarms the guard; the connection is the caller's alone once this returns.
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    release();
  }

 private:
  void release() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  void start() {
    thread_ = quietThread([this] { run(); });
  }

  // While armed, the guard looks at the stop flag each step as well as at the deadline.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (socket_ < 0) {
        changed_.wait(lock);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline_ || (stop_ != nullptr && stop_->load())) {
        // Reads of the connection now end as at the end of its data, and the exchange fails.
        shutdown(socket_, SHUT_RD);
        release();
        continue;
      }
      changed_.wait_until(lock, std::min(deadline_, now + kStep));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  static constexpr std::chrono::milliseconds kStep{100};

  int socket_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>* stop_ = nullptr;
  bool quit_ = false;
};

std::optional<UriParts> separateUri(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[kUriMax];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  return UriParts{scheme, host, port, resource};
}

std::string schedulerUri() {
  char uri[kUriMax];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                  "/");
  return uri;
}

IppMessage newRequest(ipp_op_t operation, const std::string& uri) {
  IppMessage request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

PrinterExchange::PrinterExchange(const std::atomic<bool>& stop, const volatile int* cancel)
    : stop_(stop), cancel_(cancel), guard_(std::make_unique<DeadlineGuard>()) {
  // libcups keeps its password callback for each thread.
  cupsSetPasswordCB2(noPassword, nullptr);
}

PrinterExchange::~PrinterExchange() { close(); }

void PrinterExchange::setServer(std::string host, int port, http_encryption_t encryption,
                                std::string resource) {
  host_ = std::move(host);
  port_ = port;
  encryption_ = encryption;
  resource_ = std::move(resource);
}

void PrinterExchange::startPass(double seconds, bool heedStop) {
  deadline_ = monotonicNow() + seconds;
  heedStop_ = heedStop;
  timedOut_ = false;
  wantsLogin_ = false;
}

bool PrinterExchange::mayWait() const {
  return monotonicNow() < deadline_ && !(heedStop_ && stop_.load());
}

// Called by libcups each time a wait for the printer has gone a step without a byte.
int PrinterExchange::keepWaiting(http_t*, void* exchange) {
  auto* self = static_cast<PrinterExchange*>(exchange);
  if (self->mayWait()) return 1;
  self->timedOut_ = true;
  return 0;
}

std::string PrinterExchange::failure(http_status_t status) const {
  if (timedOut_ || monotonicNow() >= deadline_) return "no answer in time";
  // libcups leaves its last error unset for some failures.
  int number = http_ != nullptr ? httpError(http_) : 0;
  if (number != 0) return std::strerror(number);
  if (status != HTTP_STATUS_ERROR) return httpStatus(status);
  const char* text = cupsLastErrorString();
  return text != nullptr && *text != '\0' ? text : "no answer";
}

bool PrinterExchange::open(std::string& error) {
  // Between questions nothing is due from the printer, so a connection that reads as ready has
  // been closed at the other end, as a scheduler does to one left idle.
  if (http_ != nullptr && httpWait(http_, 0) == 0 && !closeAfter_) return true;
  // A peer that said it closes the connection is the same peer on the next one.
  bool samePeer = http_ != nullptr && closeAfter_;
  close();
  int milliseconds = static_cast<int>((deadline_ - monotonicNow()) * kMillisecondsPerSecond);
  if (milliseconds <= 0) {
    error = "no answer in time";
    return false;
  }
  // Made first and connected after, so that the timeout callback also bounds a TLS handshake.
  if (http_ == nullptr) {
    http_ = httpConnect2(host_.c_str(), port_, nullptr, AF_UNSPEC, encryption_, 1, 0, nullptr);
    if (http_ == nullptr) {
      error = failure(HTTP_STATUS_ERROR);
      return false;
    }
    httpSetTimeout(http_, kWaitStepSeconds, keepWaiting, this);
  }
  // libcups takes its cancel flag as a plain int, and only reads it.
  int* cancel = heedStop_ ? const_cast<int*>(cancel_) : nullptr;
  if (httpReconnect2(http_, milliseconds, cancel) != 0) {
    error = failure(HTTP_STATUS_ERROR);
    close();
    return false;
  }
  reopened_ = true;
  if (!samePeer) newConnection_ = true;
  return true;
}

void PrinterExchange::close() {
  if (http_ != nullptr) httpClose(http_);
  http_ = nullptr;
  closeAfter_ = false;
}

bool PrinterExchange::takeNewConnection() { return std::exchange(newConnection_, false); }

int PrinterExchange::fd() const { return http_ != nullptr ? httpGetFd(http_) : -1; }

IppMessage PrinterExchange::tryExchange(ipp_t* request, std::string& error, bool& retry) {
  retry = false;
  guard_->arm(httpGetFd(http_), deadline_, heedStop_ ? &stop_ : nullptr);
  // As cupsDoRequest: send, then read the HTTP answer whether or not 100 Continue came first.
  http_status_t status = cupsSendRequest(http_, request, resource_.c_str(), ippLength(request));
  if (status == HTTP_STATUS_CONTINUE || status == HTTP_STATUS_OK) {
    do {
      status = httpUpdate(http_);
    } while (status == HTTP_STATUS_CONTINUE && mayWait());
  }
  if (status == HTTP_STATUS_UNAUTHORIZED) wantsLogin_ = true;
  if (status != HTTP_STATUS_OK) {
    error = failure(status);
    retry = status == HTTP_STATUS_ERROR && mayWait();
    guard_->disarm();
    return nullptr;
  }
  // The body is read whole, in large pieces, before it is parsed: ippReadIO on the connection
  // would take a system call or two for each of the answer's fields.
  AnswerBytes answer;
  char piece[kReadPiece];
  bool tooLong = false;
  for (ssize_t count; (count = httpRead2(http_, piece, sizeof piece)) > 0;) {
    if (answer.bytes.size() + static_cast<std::size_t>(count) > kAnswerMax) {
      tooLong = true;
      break;
    }
    answer.bytes.append(piece, static_cast<std::size_t>(count));
    if (!mayWait()) break;
  }
  guard_->disarm();
  if (tooLong || httpGetState(http_) != HTTP_STATE_WAITING) {
    error = tooLong ? "an answer over 1 MiB" : failure(HTTP_STATUS_ERROR);
    return nullptr;
  }
  // libcups would open a new connection itself, without the pass's bounds, for a peer that
  // closes each one; the feed opens it instead.
  const char* connection = httpGetField(http_, HTTP_FIELD_CONNECTION);
  closeAfter_ = connection != nullptr && strcasecmp(connection, "close") == 0;
  IppMessage response(ippNew());
  for (ipp_state_t state;
       (state = ippReadIO(&answer, readAnswer, 1, nullptr, response.get())) != IPP_STATE_DATA;) {
    if (state == IPP_STATE_ERROR) {
      error = "an answer that is not IPP";
      return nullptr;
    }
  }
  if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_AUTHENTICATED) wantsLogin_ = true;
  return response;
}

// One more try on a new connection is for a kept connection that the printer had closed; a
// new connection that fails is the printer's fault.
IppMessage PrinterExchange::exchange(IppMessage request, std::string& error) {
  for (bool again = true; again;) {
    again = false;
    if (!open(error)) break;
    bool kept = !reopened_;
    reopened_ = false;
    bool retry = false;
    if (IppMessage response = tryExchange(request.get(), error, retry)) return response;
    close();
    again = retry && kept && mayWait();
  }
  return nullptr;
}
