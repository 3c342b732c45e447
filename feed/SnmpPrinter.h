// The printer behind a socket:// or lpd:// queue, asked over SNMP as one source of the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "FeedStatus.h"
#include "PrinterMib.h"
#include "WakeSource.h"

/// While the queue prints, the printer is looked at every interval; while idle, this often.
inline constexpr double kIdleSnmpSeconds = 2;

/// A printer that answers nothing is looked at less often, down to this.
inline constexpr double kSilentSnmpSeconds = 10;

/// The host a socket:// or lpd:// device-uri names, or empty for another device.
std::string snmpHost(std::string_view deviceUri);

/// The community CUPS's own backends use: the first Community line of snmp.conf in
/// CUPS_SERVERROOT (/etc/cups unless set), or "public".
std::string cupsSnmpCommunity();

/// A printer's Printer MIB and Host Resources MIB, walked over SNMP (v2c with get-bulk, or v1
/// with get-next for a printer that answers only that) on one non-blocking UDP session whose
/// descriptor and retransmission times join the loop's wait.
class SnmpPrinter : public WakeSource {
 public:
  /// The printer at host for the queue named so on standard error; the community is never
  /// shown. Nothing is sent until the first wake.
  SnmpPrinter(std::string queueName, std::string host, std::string community);
  /// Closes the session, with any request still out.
  ~SnmpPrinter() override;
  SnmpPrinter(const SnmpPrinter&) = delete;
  SnmpPrinter& operator=(const SnmpPrinter&) = delete;

  /// The session's UDP socket, or -1 before it is opened.
  int fd() const override;
  /// The next look, or the session's next retransmission or timeout while a request is out.
  double dueAt() const override;
  /// Reads an answer that came, times out a request that did not, and starts the next look
  /// when it is due.
  void wake(double now) override;

  /// Whether the queue has a job printing; the printer is then looked at every interval.
  void setPrinting(bool printing, double interval);

  /// What the printer said at its last look, or that it did not answer.
  const DeviceAnswer& answer() const { return answer_; }

  /// Whether the answer has changed since this was last called.
  bool takeChange();

 private:
  /// A row's index in its table: the sub-identifiers after the column's own.
  using RowIndex = std::vector<unsigned long>;

  /// One column of a table, walked from its start to its end.
  struct Column {
    std::vector<unsigned long> at;
    bool done = false;
    std::size_t rows = 0;
  };

  /// What the feed last said of the printer on standard error.
  enum class Said { kNothing, kAnswers, kSilent };

  /// The session's callback: an answer, or a request that timed out.
  static int onResponse(int operation, struct snmp_session* session, int requestId,
                        struct snmp_pdu* pdu, void* magic);
  /// Opens the session, saying once on standard error when it cannot.
  bool open();
  /// Starts a look: every column from its start.
  void startLook(double now);
  /// Sends the look's next request for the columns not yet done; false when none is left.
  bool sendNext();
  /// Takes one answer's values into the look's rows, and ends the columns it ran past.
  void take(struct snmp_pdu* pdu);
  /// Ends the look: answered with the rows read, or silent.
  void endLook(bool answered, double now);

  std::string queueName_;
  std::string host_;
  std::string community_;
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
  double nextLookAt_ = 0;
  double silentPace_ = kIdleSnmpSeconds;
  bool printing_ = false;
  double interval_ = kIdleSnmpSeconds;
  /// The look's rows so far, by their index in each table.
  std::map<RowIndex, MibTray> trays_;
  std::map<RowIndex, MibSupply> supplies_;
  std::map<RowIndex, MibPrinter> printers_;
  std::map<RowIndex, std::int32_t> deviceStatus_;
  DeviceAnswer answer_;
  bool changed_ = false;
  Said said_ = Said::kNothing;
  /// Set while the session closes, whose callbacks then say nothing.
  bool closing_ = false;
};
