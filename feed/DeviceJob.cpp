// The printer behind a queue: what kind of device it is, and which of its jobs is the queue's.
#include "DeviceJob.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// The two clocks count whole seconds and are read moments apart.
constexpr std::int64_t kClockSlackSeconds = 1;

bool sameNameAndUser(const JobAttributes& a, const JobAttributes& b) {
  return a.name && a.user && a.name == b.name && a.user == b.user;
}

// Whether the printer's job was created no earlier than the queue's job began processing, each
// age from its own side's clock, so that the two clocks need not agree.
bool createdSince(const JobAttributes& deviceJob, const JobAttributes& queueJob) {
  if (!queueJob.processingAt || !queueJob.upTime || !deviceJob.createdAt || !deviceJob.upTime) {
    return true;
  }
  std::int64_t sinceProcessing = std::int64_t{*queueJob.upTime} - *queueJob.processingAt;
  std::int64_t sinceCreated = std::int64_t{*deviceJob.upTime} - *deviceJob.createdAt;
  return sinceCreated <= sinceProcessing + kClockSlackSeconds;
}

// The order in which the scheduler started its jobs: by the second, then by number.
bool startedBefore(const JobAttributes& a, const JobAttributes& b) {
  return std::make_pair(a.processingAt.value_or(0), a.id) <
         std::make_pair(b.processingAt.value_or(0), b.id);
}

}  // namespace

const JobAttributes* deviceJobOf(const JobAttributes& queueJob,
                                 const std::vector<JobAttributes>& deviceJobs,
                                 DeviceJobMatch& match) {
  // The scheduler starts a job again from its first page, in a job of the printer's own: the
  // printer's job of a try before is not this try's.
  bool sameJob = match.queueJob == queueJob.id;
  if (!sameJob || match.queueJobStartedAt != queueJob.processingAt) {
    match.restarted = sameJob;
    match.queueJob = queueJob.id;
    match.queueJobStartedAt = queueJob.processingAt;
    match.deviceJob = 0;
    match.others.clear();
  }
  // The printer's job found before stays the queue's job's, whatever became of it since.
  if (match.deviceJob != 0) {
    for (const JobAttributes& job : deviceJobs) {
      if (job.id == match.deviceJob) return &job;
    }
  }
  if (!queueJob.name || !queueJob.user) return nullptr;
  // The backend names a job it sends with Print-Job "ID - title", which only this job has.
  std::string sent = std::to_string(queueJob.id) + " - " + *queueJob.name;
  for (const JobAttributes& job : deviceJobs) {
    if (job.name == sent && job.user == queueJob.user && createdSince(job, queueJob)) return &job;
  }
  // With Create-Job the printer's job has the queue's job's name and user, as the backend
  // itself finds it again. Other queues of the scheduler may send jobs of the same name and
  // user to this printer: the printer's jobs made since the first of them began, oldest first,
  // are theirs and this one's in the order the scheduler started them, and one taken for a
  // rival's stays its. A rival's job may be done at the printer while the scheduler has yet to
  // hear, and still holds its place; a job already done is this one's only as the match found
  // while it was not done.
  std::vector<const JobAttributes*> rivals = {&queueJob};
  for (const JobAttributes& rival : match.rivals) {
    if (rival.id != queueJob.id && sameNameAndUser(rival, queueJob)) rivals.push_back(&rival);
  }
  std::sort(rivals.begin(), rivals.end(),
            [](const JobAttributes* a, const JobAttributes* b) { return startedBefore(*a, *b); });
  const JobAttributes* first = rivals.front();
  std::vector<const JobAttributes*> candidates;
  for (const JobAttributes& job : deviceJobs) {
    bool others = std::find(match.others.begin(), match.others.end(), job.id) != match.others.end();
    if (sameNameAndUser(job, queueJob) && !others && createdSince(job, *first) &&
        (!jobIsDone(job) || rivals.size() > 1)) {
      candidates.push_back(&job);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const JobAttributes* a, const JobAttributes* b) { return a->id < b->id; });
  std::size_t rank =
      static_cast<std::size_t>(std::find(rivals.begin(), rivals.end(), &queueJob) - rivals.begin());
  for (std::size_t i = 0; i < std::min(rank, candidates.size()); ++i) {
    if (!jobIsDone(*candidates[i])) match.others.push_back(candidates[i]->id);
  }
  if (rank >= candidates.size() || jobIsDone(*candidates[rank])) return nullptr;
  return candidates[rank];
}

DeviceKind deviceKind(std::string_view deviceUri) {
  if (deviceUri.empty()) return DeviceKind::kHidden;
  std::string scheme(deviceUri.substr(0, deviceUri.find(':')));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "ipp" || scheme == "ipps") return DeviceKind::kIpp;
  if (scheme == "dnssd") return DeviceKind::kResolve;
  if (scheme == "socket" || scheme == "lpd") return DeviceKind::kSnmp;
  return DeviceKind::kNotIpp;
}

std::string withoutCredentials(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::size_t start = uri.find_first_not_of('/', colon + 1);
  if (start == std::string_view::npos) return std::string(uri);
  // The authority ends at the first slash, question mark or hash; an @ before that ends the
  // user name and password.
  std::size_t end = uri.find_first_of("/?#", start);
  std::size_t at = uri.rfind('@', end == std::string_view::npos ? uri.size() : end);
  if (at == std::string_view::npos || at < start) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(uri.substr(at + 1));
}

bool jobIsDone(const JobAttributes& job) { return job.state >= kJobCanceled; }
