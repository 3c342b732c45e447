// The feed's questions to a printer or a queue: its attributes, its jobs and its rivals' jobs.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FeedStatus.h"
#include "PrinterExchange.h"

/// Whether the printer is named by an ipp:// or ipps:// URI, rather than as a CUPS queue.
bool isPrinterUri(const std::string& printer);

/// The URI of the queue named so (without an instance) at the scheduler the feed talks to.
std::string queueUri(const std::string& name);

/// What became of a question.
enum class Asked {
  /// The printer answered every request.
  kAnswered,
  /// The printer answered a request with an error, such as a queue that does not exist.
  kRefused,
  /// No answer came within the pass: the printer, or the scheduler, does not answer.
  kNoAnswer,
};

/// The questions about one printer or queue, asked over an exchange that may serve others too:
/// its attributes, those of a class's printers, and its current and next jobs.
class PrinterQuery {
 public:
  /// Asks the printer or queue at uri over exchange, within the exchange's pass.
  PrinterQuery(PrinterExchange& exchange, std::string uri);

  /// Which of the printer's jobs each ask reads.
  enum class Jobs {
    /// The job printing and the one the printer takes next.
    kCurrentAndNext,
    /// The jobs printing or waiting and the last few completed, as for the printer behind a
    /// queue.
    kCurrentAndRecent,
    /// None, for a printer whose jobs do not matter at the moment.
    kNone,
  };
  /// Sets the jobs the next asks read; kCurrentAndNext until set.
  void setJobs(Jobs jobs) { jobsAsked_ = jobs; }

  /// Whether each ask of a queue with a job printing also reads the jobs that the scheduler's
  /// other queues on the same device are printing; off until set.
  void setReadRivals(bool read) { readRivals_ = read; }
  /// Those jobs, as the last ask read them.
  const std::vector<JobAttributes>& rivals() const { return rivals_; }

  /// Gives the printer's attributes and jobs as they are now; on anything but kAnswered, error
  /// says what went wrong and printer and jobs are left as they were.
  Asked ask(PrinterAttributes& printer, std::vector<JobAttributes>& jobs, std::string& error);
  /// Whether the last ask was refused because the scheduler has no printer or class of the
  /// name asked.
  bool unknown() const { return unknown_; }

 private:
  /// Asks for the jobs of one state, at most limit of them (0 for all), appending to jobs_.
  Asked askJobs(const char* whichJobs, int limit, std::string& error);
  /// Asks the scheduler for the jobs its other queues on the same device are printing that
  /// have the name and user of the queue's job printing, own, and keeps them in rivals_.
  Asked askRivals(const JobAttributes& own, std::string& error);
  /// The device-uri of the scheduler's queue at uri, asked at most once a minute.
  std::string deviceUriOf(const std::string& uri, std::string& error);
  /// Sends the request: the answer, or none with why in error and asked set.
  IppMessage send(IppMessage request, Asked& asked, std::string& error);

  PrinterExchange& exchange_;
  std::string uri_;
  PrinterAttributes attributes_;
  std::vector<JobAttributes> jobs_;
  bool readRivals_ = false;
  /// The status of the last answer that refused a request, and whether the ask's first
  /// request, of the printer itself, was refused as unknown.
  ipp_status_t refusedAs_ = IPP_STATUS_OK;
  bool unknown_ = false;
  std::vector<JobAttributes> rivals_;
  /// The device-uri of each queue asked, and when it was asked.
  std::map<std::string, std::pair<std::string, double>> deviceUris_;
  bool jobsByState_ = true;
  Jobs jobsAsked_ = Jobs::kCurrentAndNext;
};
