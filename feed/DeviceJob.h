// The printer behind a queue: what kind of device it is, and which of its jobs is the queue's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FeedStatus.h"

/// What the feed does with the printer behind a CUPS queue, by the queue's device-uri.
enum class DeviceKind {
  /// An ipp:// or ipps:// printer, asked as it is.
  kIpp,
  /// A dnssd:// printer, asked once libcups has resolved it to an ipp:// or ipps:// URI.
  kResolve,
  /// A socket:// or lpd:// printer on the network, asked over SNMP.
  kSnmp,
  /// A device that does not speak IPP nor sits on the network, such as usb://, not asked.
  kNotIpp,
  /// The scheduler does not show this user the device-uri, so there is nothing to ask.
  kHidden,
};

/// The kind of device a queue's device-uri names.
DeviceKind deviceKind(std::string_view deviceUri);

/// The URI without the user name and password that a device-uri may carry before its host.
std::string withoutCredentials(std::string_view uri);

/// Whether the printer is done with the job: completed, cancelled or aborted.
bool jobIsDone(const JobAttributes& job);

/// How the queue's job printing is found among the jobs of the printer behind the queue.
struct DeviceJobMatch {
  /// The jobs other queues of the same scheduler are printing on the same printer.
  std::vector<JobAttributes> rivals;
  /// The queue's job last matched, when the scheduler last started it, and the printer's job
  /// found for it (0 for none).
  std::int32_t queueJob = 0;
  std::optional<std::int32_t> queueJobStartedAt;
  std::int32_t deviceJob = 0;
  /// Whether the scheduler started the queue's job again since it was first matched (after
  /// the queue was stopped and started, say): its pages done are then those of a try before.
  bool restarted = false;
  /// The printer's jobs taken for the rivals' while the queue's job was matched.
  std::vector<std::int32_t> others;
  /// The queue's job last printing, which the printer may still be ending once the scheduler
  /// is done with it (cancelled there before the printer was asked), until the printer idles.
  std::optional<JobAttributes> ended;
};

/// The job of the printer behind the queue that is the queue's job printing: the one the
/// backend named after it, or one of its name and user in the order the scheduler started it
/// among its rivals, the jobs of other queues on the same printer with the same name and user;
/// none when no job matches. match holds the rivals and keeps what was found.
const JobAttributes* deviceJobOf(const JobAttributes& queueJob,
                                 const std::vector<JobAttributes>& deviceJobs,
                                 DeviceJobMatch& match);
