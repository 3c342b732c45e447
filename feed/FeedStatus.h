// The feed's core: a printer's IPP attributes and its jobs in, the status file's record out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StatusFile.h"

/// IPP's printer-state values (RFC 8011, 5.4.11).
inline constexpr std::int32_t kPrinterIdle = 3;
/// The printer is working on a job.
inline constexpr std::int32_t kPrinterProcessing = 4;
/// The printer, or the queue, has been stopped.
inline constexpr std::int32_t kPrinterStopped = 5;

/// IPP's job-state values (RFC 8011, 5.3.7) that the feed tells apart.
inline constexpr std::int32_t kJobPending = 3;
/// A job held until someone releases it, which the printer does not take next.
inline constexpr std::int32_t kJobHeld = 4;
/// The job the printer is working on.
inline constexpr std::int32_t kJobProcessing = 5;
/// A job that was printing when the printer stopped under it.
inline constexpr std::int32_t kJobProcessingStopped = 6;
/// A job cancelled; it and the states after it (aborted, completed) are done with.
inline constexpr std::int32_t kJobCanceled = 7;
/// A job the printer has printed.
inline constexpr std::int32_t kJobCompleted = 9;

/// The priority IPP gives a job that names none.
inline constexpr std::int32_t kDefaultJobPriority = 50;

/// What the feed reads of a printer's attributes, as the printer gave them; a value of another
/// type than IPP gives it is left out, and a level that is not a number is -1.
struct PrinterAttributes {
  std::int32_t state = kPrinterIdle;
  std::vector<std::string> stateReasons;
  std::vector<std::int32_t> markerLevels;
  std::vector<std::string> markerTypes;
  std::vector<std::string> supplies;
  std::vector<std::string> inputTrays;
  /// Where CUPS sends the queue's jobs, when the scheduler shows it.
  std::string deviceUri;
  /// The printers of a CUPS class, each as the scheduler shows it; empty for a printer.
  std::vector<PrinterAttributes> members;
  /// The printer's name as the scheduler gives it (printer-name), as its signals name it.
  std::string name;
  /// The names of a CUPS class's printers (member-names); empty for a printer.
  std::vector<std::string> memberNames;
};

/// What the feed reads of one job that has not completed.
struct JobAttributes {
  std::int32_t id = 0;
  std::int32_t state = kJobPending;
  std::int32_t priority = kDefaultJobPriority;
  std::optional<std::string> user;
  std::optional<std::int32_t> impressions;
  std::int32_t impressionsCompleted = 0;
  /// Cancelled or aborted, and still at work until it reaches a point where it can stop
  /// (processing-to-stop-point among its job-state-reasons).
  bool stopping = false;
  /// The job's name, which the queue's ipp backend gives the job it sends to the printer.
  std::optional<std::string> name;
  /// When the job was created, in seconds of its printer's clock.
  std::optional<std::int32_t> createdAt;
  /// When the job began processing, in seconds of its printer's clock.
  std::optional<std::int32_t> processingAt;
  /// Its printer's clock when it answered (job-printer-up-time).
  std::optional<std::int32_t> upTime;
  /// The printer or queue that holds it (job-printer-uri).
  std::string printerUri;
};

/// Whether one of the jobs is printing, or was when the printer stopped under it.
bool hasCurrentJob(const std::vector<JobAttributes>& jobs);

/// The job printing, or the one that was when the printer stopped under it; none without one.
const JobAttributes* currentJob(const std::vector<JobAttributes>& jobs);

/// The record that shows the printer and its jobs on the panel.
PrinterStatus feedStatus(const PrinterAttributes& printer, const std::vector<JobAttributes>& jobs);

/// The record while the printer does not answer: StopPrinter, with the last paper and ink kept.
PrinterStatus faultStatus(const PrinterStatus& last);

struct DeviceJobMatch;

/// What the feed last heard from the printer behind a queue.
struct DeviceAnswer {
  /// Whether the printer answered the last question.
  bool answering = false;
  PrinterAttributes printer;
  /// Its current job and its last completed ones.
  std::vector<JobAttributes> jobs;
  /// An IPP printer's jobs were not asked this time (they are while it prints), so that what it
  /// is at work on is not known.
  bool jobsUnasked = false;
};

/// The record of a queue and the printer behind it together: paper, ink, pages and flags from
/// the printer, users from the queue; a stopped queue is StopPrinter, and so is a printer that
/// does not answer, with the paper and ink of last kept. The queue's job is found at the
/// printer by the name the backend gave it, or by its name and user in the order the scheduler
/// started it among its rivals; match, when given, holds the rivals and keeps what was found.
PrinterStatus queueAndDeviceStatus(const PrinterAttributes& queue,
                                   const std::vector<JobAttributes>& queueJobs,
                                   const DeviceAnswer& device, const PrinterStatus& last,
                                   DeviceJobMatch* match = nullptr);
