// The printer the feed follows, a CUPS queue or an IPP printer, as a source of the loop: asked when
// due, shown when answered.
#pragma once

#include <signal.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "BusWatch.h"
#include "FeedStatus.h"
#include "PrinterQuery.h"
#include "QuestionPace.h"
#include "StatusKeeper.h"
#include "WakeSource.h"

class QueueDevice;
class SnmpPrinter;

/// The printer named on the command line: asked each interval, or, while the system bus tells
/// of its changes, when a signal says so; each answer, with what the printer behind a queue
/// last said, is shown in the status file.
class PrinterSource : public WakeSource {
 public:
  /// The printer as the feed names it to PrinterQuery, named so on standard error, asked every
  /// interval seconds while not told; stop is the stop signal's flag; open is the signal mask
  /// that lets stop signals in while the printer is asked.
  PrinterSource(const std::string& printer, std::string shownName, double interval,
                const volatile std::sig_atomic_t* stop, const sigset_t& open, StatusKeeper& keeper);
  /// Another queue of the same scheduler in a feed for many queues, asked over lead's
  /// connection and told of its changes by lead's subscription, whose bus and pace it shares.
  PrinterSource(const std::string& printer, std::string shownName, PrinterSource& lead,
                StatusKeeper& keeper);

  /// Makes this queue's subscription, which is of the whole scheduler, tell the room's other
  /// queues (the sources made with this one as lead) of their changes; named so on standard
  /// error when the subscription is refused or lost. Before the first question.
  void leadRoom(std::string roomName) {
    toldName_ = std::move(roomName);
    query_.speakForMany();
  }

  /// The printer behind the queue, told of each answer and shown with it; none for a printer
  /// named by its URI.
  void setDevice(QueueDevice* device) {
    device_ = device;
    query_.setReadRivals(device != nullptr);
  }
  /// The printer behind the queue over SNMP, told of each answer and shown with it where the
  /// queue's device is one it asks.
  void setSnmp(SnmpPrinter* snmp) { snmp_ = snmp; }
  /// The bus that tells of the scheduler's changes, where the feed listens to one.
  void setBus(const BusWatch* bus) { bus_ = bus; }
  /// Whether the printer is a queue of this machine's scheduler, which its bus may tell of.
  bool mayBeTold() const { return query_.onThisMachine(); }
  /// Whether an answer changed the names that takeNamesOnTheBus gives since it last gave them.
  bool namesChanged() const { return namesChanged_; }
  /// The names the scheduler's signals give the queue and, for a class, its printers, and those
  /// of the room it leads, as their last answers said; none while one has not answered, when
  /// every signal must be heard.
  std::vector<std::string> takeNamesOnTheBus();

  /// Notes what the bus said at now: a change's question follows at its pace; a broadcast
  /// awaits the subscription's event, without which the feed asks every interval; a notifier
  /// gone makes the feed look at its subscription at once.
  void heard(const BusNews& news, double now);
  /// Makes the feed look at once whether the scheduler still keeps its subscription, after
  /// something that may have ended it without a word, such as the clock set or a sleep.
  void checkSubscription(double now);
  /// Asks the printer now and shows the answer; gives whether it answered. A stop signal that
  /// cuts the question short leaves the file as it was.
  bool ask();
  /// Asks the printer now and keeps the answer, showing nothing; gives whether it answered.
  bool question();
  /// Shows the last answer again, with what the printer behind the queue says now.
  void show();
  /// When the subscription is next renewed, while the bus tells the feed; kNever otherwise.
  double renewalDue() const { return told() ? query_.renewalDue() : kNever; }
  /// Cancels the subscription, waiting for the printer at most seconds.
  void unsubscribe(double seconds) { query_.unsubscribe(seconds); }

  /// Told by the bus, the connection, which reads as ready when the scheduler closes it; the
  /// lead's, in a room.
  int fd() const override { return lead_ == this && told() ? query_.connectionFd() : -1; }
  /// A signalled change's question, or the next interval while not told.
  double dueAt() const override;
  /// Asks the printer.
  void wake(double now) override;

 private:
  /// Whether the bus tells the feed of every change, so that it asks only when signalled: only
  /// while the feed holds a dbus:// subscription whose events come. A printer that does not
  /// answer, a file that cannot be written, and a job printing (whose pages, and the printer
  /// behind it, go on without a word on the bus) are asked each interval.
  bool told() const;
  /// Whether the printer may be left until a signal or an event names it: it answers, its file
  /// is written, and no job prints.
  bool settled() const;
  /// Whether the subscription that speaks for this queue sends every change to the bus.
  bool busTells() const;
  /// Whether the lead's ippget subscription tells this other queue of the room of its changes,
  /// read each interval, so that it is asked only when an event names it.
  bool eventsTell() const;
  /// The time to the next question while the bus does not tell the feed.
  double untoldWait() const;
  /// Notes a signal for this queue at now; its question follows at the pace.
  void signalled(double now) { pace_.signalled(now); }
  /// Whether signals or events that named the printers of keys (printerKey's), or one that
  /// named none, concern this queue.
  bool concerned(const std::set<std::string>& keys, bool unnamed) const;
  /// Makes each queue of the room that the signals or events named, or every one, ask at now;
  /// this one too when self.
  void tellRoom(const std::set<std::string>& named, bool unnamed, double now, bool self);
  /// Says on standard error when the feed stops being told though the bus listens, and why,
  /// and when it is told again.
  void sayTold();

  std::string shownName_;
  /// The name said when the feed stops being told or is told again: the queue's, or the room's.
  std::string toldName_;
  /// The queue's name as printerKey gives it, by which signals and events name it.
  std::string key_;
  double interval_;
  const volatile std::sig_atomic_t* stop_;
  sigset_t open_;
  StatusKeeper& keeper_;
  PrinterQuery query_;
  QuestionPace pace_;
  QueueDevice* device_ = nullptr;
  SnmpPrinter* snmp_ = nullptr;
  const BusWatch* bus_ = nullptr;
  /// The room's lead, whose subscription speaks for this queue; this one itself outside a room.
  PrinterSource* lead_ = this;
  /// The room's other queues, for its lead.
  std::vector<PrinterSource*> room_;
  /// Whether an answer of the room's changed the names its signals give, for its lead.
  bool namesChanged_ = false;
  PrinterAttributes printer_;
  std::vector<JobAttributes> jobs_;
  bool answering_ = true;
  int failures_ = 0;
  double askedAt_ = 0;
  /// Since when a broadcast waits for the subscription's event; kNever while none waits.
  double eventAwaited_ = kNever;
  /// Whether a broadcast went without the subscription's event, until one comes.
  bool silent_ = false;
  /// Why the feed was last said to ask every interval, while it does; empty while told.
  std::string untold_;
};
