// When a change the bus signalled is asked about: a burst as one question, a flood at the interval.
#pragma once

#include <limits>

/// The pace of questions to the scheduler after signals: a burst of signals is gathered for a
/// moment and asked about once; a few questions may follow one another at once, and after them
/// one an interval while signals come without a pause, however many. A burst after a pause, as
/// each change of a busy queue is, is always asked about at once. Only a question that answers
/// a signal counts: those the feed asks for the clock (each interval while a job prints, a
/// renewal) leave what a signalled change needs.
/// The time to the next question after failures in a row: the interval, and longer after
/// failures, so that a printer or scheduler that is away is asked less often, but never so
/// seldom that its return goes unseen.
double retryWait(double interval, int failures);

class QuestionPace {
 public:
  /// How long the signals of one change are gathered before the question, in seconds.
  static constexpr double kGatherSeconds = 0.01;
  /// How many questions may follow one another without waiting for the interval.
  static constexpr double kBurstQuestions = 6;
  /// How long signals must pause for the next to be a new change's, in seconds: cupsd sends a
  /// change's signals within a few milliseconds, and a queue's changes come further apart.
  static constexpr double kPauseSeconds = 0.1;
  /// The questions in hand, at least, for the burst after a pause.
  static constexpr double kQuestionsAfterPause = 2;

  /// One question an interval in the long run.
  explicit QuestionPace(double interval) : interval_(interval) {}

  /// Notes a signal that came at now.
  void signalled(double now);
  /// Notes a question asked at now, for whatever reason; it answers every signal noted before,
  /// and counts against the pace only when a signal waited for it.
  void asked(double now);
  /// Whether a signal waits for its question.
  bool pending() const { return pending_; }
  /// When the question for the waiting signals is due; infinity when none waits.
  double due() const;

 private:
  /// The questions in hand at now, with the one the interval has added since the last.
  double questionsAt(double now) const;

  double interval_;
  double questions_ = kBurstQuestions;
  double countedAt_ = 0;
  bool pending_ = false;
  double firstSignal_ = 0;
  /// When the last signal came; -infinity before the first.
  double lastSignal_ = -std::numeric_limits<double>::infinity();
};
