// The printer behind a socket:// or lpd:// queue, asked over SNMP as one source of the loop.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "FeedStatus.h"
#include "PrinterBehind.h"
#include "PrinterMib.h"

/// While the queue prints, the printer is looked at every interval; while idle, this often.
inline constexpr double kIdleSnmpSeconds = 2;

/// A printer that answers nothing is looked at less often, down to this.
inline constexpr double kSilentSnmpSeconds = 10;

/// The host a socket:// or lpd:// device-uri names, or empty for another device.
std::string snmpHost(std::string_view deviceUri);

/// The community CUPS's own backends use: the first Community line of snmp.conf in
/// CUPS_SERVERROOT (/etc/cups unless set), or "public".
std::string cupsSnmpCommunity();

/// The printer behind a queue on a socket:// or lpd:// device: its Printer MIB and Host
/// Resources MIB walked over SNMP (v2c with get-bulk, or v1 with get-next for a printer that
/// answers only that) on one non-blocking UDP session, whose descriptor and retransmission times
/// join the loop's wait. The feed keeps each request's time itself, from when it went out, and
/// reads no time from the library: a 32-bit system's libsnmp may count time in a narrower time_t
/// than the feed's, and a timeval it fills would not mean what the feed takes it to. The session's
/// socket is connected to the printer's port, so the kernel drops datagrams from anyone else; each
/// request's id is drawn from the system's random source; and an answer counts only when it carries
/// the request's community and the variables asked for or after them, any other waiting on for the
/// printer's own within the request's time.
class SnmpPrinterBehind : public PrinterBehind {
 public:
  /// For the queue named so on standard error, whose printer at host is looked at each
  /// interval seconds while the queue prints; news is called after each answer that changes
  /// what the printer says. The community is CUPS's, and never shown.
  SnmpPrinterBehind(std::string queueName, std::string host, double interval,
                    std::function<void()> news);
  /// Closes the session, with any request still out.
  ~SnmpPrinterBehind() override;
  SnmpPrinterBehind(const SnmpPrinterBehind&) = delete;
  SnmpPrinterBehind& operator=(const SnmpPrinterBehind&) = delete;

  /// Looks at the printer at once when the queue's news is new, and each interval while the
  /// queue prints.
  void follow(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs) override;
  /// The record of the queue and the printer; the printer's jobs are not asked, so the rivals
  /// do not count.
  PrinterStatus status(const PrinterAttributes& queue, const std::vector<JobAttributes>& queueJobs,
                       const std::vector<JobAttributes>& rivals,
                       const PrinterStatus& last) override;
  /// Runs the session alone until the printer's first look ends, or at most seconds.
  void awaitAnswer(double seconds, const sigset_t& open) override;

  /// The session's UDP socket while a request is out and the socket is not resting after a
  /// batch of reads, or -1: between looks nothing the socket brings is read until the next.
  int fd() const override;
  /// The next look, or the session's next retransmission or timeout while a request is out.
  double dueAt() const override;
  /// Reads an answer that came, times out a request that did not, and starts the next look
  /// when it is due.
  void wake(double now) override;

 private:
  /// A row's index in its table: the sub-identifiers after the column's own.
  using RowIndex = std::vector<unsigned long>;

  /// One column of a table, walked from its start to its end.
  struct Column {
    std::vector<unsigned long> at;
    bool done = false;
    std::size_t rows = 0;
  };

  /// The session's callback: an answer, or a request that timed out.
  static int onResponse(int operation, struct snmp_session* session, int requestId,
                        struct snmp_pdu* pdu, void* magic);
  /// Opens the session on a socket connected to the printer's SNMP port, saying once on standard
  /// error when it cannot.
  bool open();
  /// The session's UDP socket, or -1 when none is open.
  int sessionSocket() const;
  /// Whether an answer is the one the request out waits for: a response in its version, with its
  /// community, and in each place the variable asked for there or one after it.
  bool answersRequest(const struct snmp_pdu& pdu) const;
  /// Starts a look: every column from its start.
  void startLook(double now);
  /// Sends the look's next request for the columns not yet done; false when none is left.
  bool sendNext();
  /// Counts the request out's time from now, after the library sent it or sent it again.
  void requestSent();
  /// Has the library send the request out again, or end it, now that its time is over.
  void expireRequest();
  /// Takes one answer's values into the look's rows, and ends the columns it ran past.
  void take(struct snmp_pdu* pdu);
  /// Ends the look: answered with the rows read, or silent.
  void endLook(bool answered, double now);

  const std::string host_;
  const double interval_;
  std::function<void()> news_;
  std::string community_;
  /// Whether a look has ended.
  bool tried_ = false;
  bool everAnswered_ = false;
  void* session_ = nullptr;
  bool saidCannotOpen_ = false;
  /// The SNMP version of the next request: v2c, or v1 while v2c goes unanswered.
  long version_;
  /// Whether the printer has answered in version_, which is then kept.
  bool versionKnown_ = false;
  /// Whether this look has already gone unanswered in the other version.
  bool triedBothVersions_ = false;
  std::vector<Column> columns_;
  /// The columns the request out asks for, in its order.
  std::vector<std::size_t> asked_;
  std::size_t repetitions_;
  std::size_t requests_ = 0;
  bool looking_ = false;
  /// When the request out, or its last retransmission, has had its time, by the feed's clock.
  double requestExpiresAt_ = 0;
  /// The requests sent and sent again, so that a call to the library shows whether it sent one.
  std::uint64_t transmissions_ = 0;
  /// When the socket, resting after a full batch of reads, is read again; 0 while it is not.
  double readsResumeAt_ = 0;
  double nextLookAt_ = 0;
  double silentPace_ = kIdleSnmpSeconds;
  bool printing_ = false;
  /// The look's rows so far, by their index in each table.
  std::map<RowIndex, MibTray> trays_;
  std::map<RowIndex, MibSupply> supplies_;
  std::map<RowIndex, MibPrinter> printers_;
  std::map<RowIndex, std::int32_t> deviceStatus_;
  DeviceAnswer answer_;
  /// Set while the session closes, whose callbacks then say nothing.
  bool closing_ = false;
};
