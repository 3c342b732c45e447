// Which printer a queue's device names, and which of that printer's jobs is the queue's, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceJob.h"

namespace {

struct DeviceKindCase {
  const char* uri;
  DeviceKind kind;
};

TEST(DeviceJobTest, TheDeviceBehindAQueueIsAskedWhenItSpeaksIpp) {
  const DeviceKindCase cases[] = {
      {"ipp://printer.local/ipp/print", DeviceKind::kIpp},
      {"IPPS://printer.local:443/ipp/print", DeviceKind::kIpp},
      {"dnssd://Office._ipp._tcp.local/?uuid=1", DeviceKind::kResolve},
      {"usb://HP/LaserJet?serial=1", DeviceKind::kNotIpp},
      {"socket://10.0.0.5:9100", DeviceKind::kSnmp},
      {"LPD://host/queue", DeviceKind::kSnmp},
      {"testbackend:/", DeviceKind::kNotIpp},
      {"file:///dev/null", DeviceKind::kNotIpp},
      {"serial:/dev/ttyS0?baud=9600", DeviceKind::kNotIpp},
      {"", DeviceKind::kHidden},
  };
  for (const DeviceKindCase& c : cases) EXPECT_EQ(deviceKind(c.uri), c.kind) << c.uri;
}

TEST(DeviceJobTest, ADeviceUriLosesItsUserNameAndPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipp://alice:s3cret@printer:631/ipp/print", "ipp://printer:631/ipp/print"},
      {"ipps://alice@printer/ipp/print", "ipps://printer/ipp/print"},
      {"ipp://a:b@c:p@printer", "ipp://printer"},
      {"socket://printer:9100", "socket://printer:9100"},
      {"ipp://printer/ipp/print?x=a@b", "ipp://printer/ipp/print?x=a@b"},
      {"usb://HP/LaserJet", "usb://HP/LaserJet"},
      {"", ""},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(withoutCredentials(uri), shown) << uri;
}

// The queue's job as CUPS shows it, 3 s after it began processing; its printer's clock is its own.
const JobAttributes kQueueJob = {.id = 40,
                                 .state = kJobProcessing,
                                 .user = "kim",
                                 .impressions = 3,
                                 .name = "report",
                                 .processingAt = 1000,
                                 .upTime = 1003};
// The printer's job that the queue's backend made for it, 2 s ago by the printer's clock.
const JobAttributes kDeviceJob = {.id = 7,
                                  .state = kJobProcessing,
                                  .user = "kim",
                                  .impressions = 3,
                                  .impressionsCompleted = 1,
                                  .name = "report",
                                  .createdAt = 50,
                                  .upTime = 52};

// The printer's job of the queue's job before the scheduler started it again, 40 s before.
const JobAttributes kEarlierTry = [] {
  JobAttributes job = kDeviceJob;
  job.id = 6;
  job.createdAt = 10;
  return job;
}();

JobAttributes changed(JobAttributes job, std::int32_t id, std::int32_t state) {
  job.id = id;
  job.state = state;
  return job;
}

JobAttributes named(JobAttributes job, std::string name) {
  job.name = std::move(name);
  return job;
}

// Another queue's job of the same name and user, which began processing at the second given.
JobAttributes rival(std::int32_t id, std::int32_t processingAt) {
  JobAttributes job = kQueueJob;
  job.id = id;
  job.processingAt = processingAt;
  return job;
}

struct MatchCase {
  const char* what;
  std::vector<JobAttributes> deviceJobs;
  DeviceJobMatch match;
  /// The printer's job found, or 0 for none.
  std::int32_t found;
};

const MatchCase kMatchCases[] = {
    {"the one job of the same name and user, made since the queue's began", {kDeviceJob}, {}, 7},
    {"no job of the same name at the printer", {named(kDeviceJob, "other")}, {}, 0},
    {"a job the backend sent with Print-Job carries the queue's job id in its name",
     {named(changed(kDeviceJob, 6, kJobProcessing), "39 - report"),
      named(kDeviceJob, "40 - report")},
     {.rivals = {rival(39, 1000)}},
     7},
    {"a done job never seen printing may be another queue's",
     {changed(kDeviceJob, 7, kJobCompleted)},
     {},
     0},
    {"the job found before stays the queue's once done",
     {changed(kDeviceJob, 7, kJobCompleted)},
     {.queueJob = 40, .queueJobStartedAt = 1000, .deviceJob = 7},
     7},
    {"started again, the queue's job is not the printer's job of the try before",
     {changed(kEarlierTry, 6, kJobCompleted)},
     {.queueJob = 40, .queueJobStartedAt = 990, .deviceJob = 6},
     0},
    {"started again and sent with Print-Job, the try before's job of its name is not its",
     {named(kEarlierTry, "40 - report")},
     {.queueJob = 40, .queueJobStartedAt = 990, .deviceJob = 6},
     0},
    {"started again, the printer's job of this try is found",
     {kEarlierTry, kDeviceJob},
     {.queueJob = 40, .queueJobStartedAt = 990, .deviceJob = 6},
     7},
    {"a job made before the queue's job began processing is an earlier one",
     {[] {
       JobAttributes old = kDeviceJob;
       old.createdAt = 10;
       return old;
     }()},
     {},
     0},
    {"another queue's rival started first holds the printer's only job",
     {kDeviceJob},
     {.rivals = {rival(39, 999)}},
     0},
    {"a rival the scheduler still prints, done at the printer, leaves the next job the queue's",
     {changed(kDeviceJob, 6, kJobCompleted), kDeviceJob},
     {.rivals = {rival(39, 999)}},
     7},
    {"the rival's job done at the printer and none made since: not yet at the printer",
     {changed(kDeviceJob, 6, kJobCompleted)},
     {.rivals = {rival(39, 999)}},
     0},
    {"started before the rival, the queue's job is the printer's older one",
     {changed(kDeviceJob, 8, kJobPending), kDeviceJob},
     {.rivals = {rival(41, 1001)}},
     7},
    {"a rival of another name or user does not count",
     {kDeviceJob},
     {.rivals = {named(rival(39, 999), "other")}},
     7},
};

TEST(DeviceJobTest, TheQueuesJobAtASharedPrinter) {
  for (const MatchCase& c : kMatchCases) {
    DeviceJobMatch match = c.match;
    const JobAttributes* found = deviceJobOf(kQueueJob, c.deviceJobs, match);
    EXPECT_EQ(found != nullptr ? found->id : 0, c.found) << c.what;
  }
}

}  // namespace
