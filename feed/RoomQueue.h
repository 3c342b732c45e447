// One queue of a room: its last answer, its pace, the printer behind it and its status file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FeedStatus.h"
#include "PrinterBehind.h"
#include "PrinterExchange.h"
#include "PrinterQuery.h"
#include "QuestionPace.h"
#include "StatusKeeper.h"
#include "WakeSource.h"

/// How the changes of a room's queues reach the feed, which decides when each is asked.
enum class Telling {
  /// The system bus tells of every change: a settled queue is asked when a signal names it.
  kBus,
  /// The scheduler's events, read each interval, or a look each interval at all its queues
  /// where it gives no subscription, name the queues that changed: a settled queue is asked
  /// when one names it, and whole every so often in case one was lost.
  kEvents,
  /// Nothing tells, as when the scheduler refuses the look too: every queue is asked each
  /// interval.
  kNothing,
};

/// A queue of the scheduler that a room follows, asked over the room's connection, with the
/// printer behind it, which the queue makes from its device-uri, and the status file it keeps.
class RoomQueue {
 public:
  /// The queue as lp -d names one, with an instance after a slash, or CUPS's default when
  /// empty; named shownName on standard error; its file kept by keeper; asked each interval
  /// seconds when it must be; its printer behind joins loop, and news is called with the queue
  /// when that printer says something new.
  RoomQueue(std::string name, std::string shownName, StatusKeeper keeper, double interval,
            WakeLoop& loop, std::function<void(RoomQueue&)> news);
  /// Takes the printer behind out of the loop.
  ~RoomQueue();
  RoomQueue(const RoomQueue&) = delete;
  RoomQueue& operator=(const RoomQueue&) = delete;

  /// Whether signals or events that named the printers of keys (printerKey's), or one that
  /// named none, concern this queue: they named it, or it is a class, whose printers' changes
  /// are its own.
  bool concerned(const std::set<std::string>& keys, bool unnamed) const;
  /// Notes a signal or an event for this queue at now; its question follows at its pace.
  void signalled(double now) { pace_.signalled(now); }
  /// When the queue is next asked, as telling lets it wait.
  double dueAt(Telling telling) const;
  /// Asks the queue whole from now on this often while events tell of its changes; the first
  /// time at first.
  void askWholeEvery(double seconds, double first);
  /// Asks the queue over the room's exchange, in a pass of its own: kNoAnswer is the
  /// scheduler's silence, with why in error, and kRefused the queue's own fault, which it says
  /// itself. Gives in namesChanged whether the names the scheduler's signals give it changed.
  Asked ask(PrinterExchange& exchange, bool& namesChanged, std::string& error);
  /// Shows the queue's last answer with what the printer behind it says now, or StopPrinter
  /// with the last paper and ink while the scheduler or the queue does not answer.
  void show(bool schedulerAnswers);
  /// Adds the names that the scheduler's signals give the queue and, for a class, its
  /// printers, as its last answer said; false while it has not answered.
  bool addNamesOnTheBus(std::vector<std::string>& names) const;

  /// Whether the queue answered its last question.
  bool answers() const { return answering_; }
  /// The name on standard error.
  const std::string& shownName() const { return shownName_; }
  /// The status file's keeper.
  StatusKeeper& keeper() { return keeper_; }
  /// The printer behind the queue, while one is asked.
  PrinterBehind* behind() { return behind_.get(); }
  /// Why the printer behind the queue is not asked, once, after an answer that showed it
  /// anew; empty otherwise. The room says it, with the others' of the same pass.
  std::string takeNotAsked() { return std::move(notAsked_); }

 private:
  /// Works out the queue's URI, once: CUPS's default is asked for first.
  bool resolve(PrinterExchange& exchange, std::string& error);
  /// Makes the printer behind the queue anew when its device-uri changed.
  void followDevice();

  std::string name_;
  std::string shownName_;
  /// The queue's name as printerKey gives it, by which signals and events name it; empty until
  /// CUPS's default is known.
  std::string key_;
  StatusKeeper keeper_;
  double interval_;
  WakeLoop& loop_;
  std::function<void(RoomQueue&)> news_;
  std::optional<PrinterQuery> query_;
  std::string notAsked_;
  QuestionPace pace_;
  PrinterAttributes printer_;
  std::vector<JobAttributes> jobs_;
  bool answering_ = true;
  /// Whether the scheduler last said it has no queue of this name.
  bool unknown_ = false;
  int failures_ = 0;
  double askedAt_ = 0;
  double wholeEvery_ = kNever;
  double wholeDueAt_ = kNever;
  /// The device-uri the printer behind was made for; none before the first answer.
  std::optional<std::string> behindFor_;
  std::unique_ptr<PrinterBehind> behind_;
};
