// The queues of one scheduler that a feed follows, and all they share: the connection, the
// subscription, the scheduler's state.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BusWatch.h"
#include "PrinterExchange.h"
#include "PrinterSubscription.h"
#include "RoomQueue.h"
#include "SchedulerDigest.h"
#include "WakeSource.h"

/// The queues of the scheduler the feed talks to (CUPS_SERVER, or this machine's), one or many,
/// over one connection kept open between questions, which reads as ready when the scheduler
/// closes it, and one subscription of the whole scheduler: to the bus while one tells of its
/// changes, pulled (ippget) otherwise, and where the scheduler gives none, a look at all its
/// queues each interval in their stead. The room routes each signal and event to the queues it
/// names, and asks only those; when the scheduler stops answering, every queue shows it, with
/// one line on standard error, and one more when it answers again.
class QueueRoom : public WakeSource {
 public:
  /// Asks every interval seconds what must be; for a single record (once), takes no
  /// subscription. stop and cancel end its waits for the scheduler as PrinterExchange's do; open
  /// is the signal mask that lets stop signals in while the scheduler is asked; the printers
  /// behind the queues join loop.
  QueueRoom(double interval, bool once, const std::atomic<bool>& stop, const volatile int* cancel,
            const sigset_t& open, WakeLoop& loop);
  /// Cancels the subscription, waiting for the scheduler at most a pass.
  ~QueueRoom() override;
  QueueRoom(const QueueRoom&) = delete;
  QueueRoom& operator=(const QueueRoom&) = delete;

  /// Follows the queue, named as RoomQueue takes it, whose file keeper keeps.
  RoomQueue& add(const std::string& queue, StatusKeeper keeper);
  /// The room as standard error names it: its one queue, or how many there are.
  std::string name() const;

  /// The bus that tells of the scheduler's changes, where the feed listens to one.
  void setBus(const BusWatch* bus) { bus_ = bus; }
  /// Notes what the bus said at now: the queues it named are asked at their pace; a broadcast
  /// awaits the subscription's event, without which the room pulls its events instead; a
  /// notifier gone makes the room look at once whether the scheduler still answers and keeps
  /// its subscription.
  void heard(const BusNews& news, double now);
  /// Makes the room look at once whether the scheduler still keeps its subscription, and ask
  /// every queue at now, after something that may have ended it without a word, such as the
  /// clock set or a sleep.
  void checkSubscription(double now);
  /// Whether an answer changed the names that takeNamesOnTheBus gives since it last gave them.
  bool namesChanged() const { return namesChanged_; }
  /// The names the scheduler's signals give the queues and their classes' printers, as their
  /// last answers said; none while one has not answered, when every signal must be heard.
  std::vector<std::string> takeNamesOnTheBus();

  /// Writes each queue's file once, with what the printer behind it first says; gives the exit
  /// status: 0 when every queue answered and every file was written, 1 otherwise; -1 when a
  /// stop signal cut it short.
  int writeOnce();
  /// Tells the printers behind the queues to end within seconds, cancels the subscription
  /// meanwhile, and waits for them within seconds more.
  void quit(double seconds);

  /// The connection, which reads as ready when the scheduler closes it.
  int fd() const override;
  /// The next queue due, the subscription's renewal, the next read of its events, or the next
  /// look at a scheduler that does not answer.
  double dueAt() const override;
  /// Asks the scheduler what is due, and shows the queues asked.
  void wake(double now) override;

 private:
  /// How the queues' changes reach the feed now.
  Telling telling() const;
  /// The subscription's delivery the room wants now.
  PrinterSubscription::Delivery wanted() const;
  /// One pass: the subscription kept and its events read, the queues due asked (every one
  /// when every), into asked; gives whether the scheduler answered, and why not in error_.
  bool askDue(bool every, std::vector<RoomQueue*>& asked);
  /// Shows the queues asked, or every queue when the scheduler does not answer, and says
  /// what changed on standard error.
  void showAfter(bool answered, const std::vector<RoomQueue*>& asked);
  /// Says on standard error when the room stops being told though the bus listens, and why,
  /// and when it is told again.
  void sayTold();

  double interval_;
  bool once_;
  const std::atomic<bool>& stop_;
  sigset_t open_;
  WakeLoop& loop_;
  PrinterExchange exchange_;
  PrinterSubscription subscription_;
  /// The look at all the queues while the scheduler gives no subscription, and whether the
  /// scheduler refuses it too.
  SchedulerDigest digest_;
  bool digestRefused_ = false;
  std::vector<std::unique_ptr<RoomQueue>> queues_;
  const BusWatch* bus_ = nullptr;
  /// Whether the scheduler answered the last pass, and the passes in a row it did not.
  bool answering_ = true;
  int failures_ = 0;
  /// What went wrong when the scheduler last did not answer.
  std::string error_;
  double askedAt_ = 0;
  /// When the room began, and whether it has yet to pass, or must look at the scheduler at
  /// once.
  double startedAt_;
  bool firstPass_ = true;
  bool checkNow_ = false;
  /// Since when a broadcast waits for the subscription's event; kNever while none waits.
  double eventAwaited_ = kNever;
  /// Whether a broadcast went without the subscription's event, until one comes.
  bool silent_ = false;
  /// Whether cupsd's notifier has sent an event of the subscription held, so that its leaving
  /// the bus tells of the subscription's end; and when the subscription was last looked at
  /// while it had not.
  bool notifierHeard_ = false;
  double unheardCheckedAt_ = 0;
  /// Why the room was last said to ask every interval, while it does; empty while told.
  std::string untold_;
  bool namesChanged_ = false;
};
