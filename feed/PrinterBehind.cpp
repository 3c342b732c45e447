// The printer behind a queue, of whatever kind: what it follows, its status, its news and what it
// said.
#include "PrinterBehind.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "DeviceJob.h"
#include "IppPrinterBehind.h"
#include "SnmpPrinterBehind.h"
#include "StatusFile.h"

namespace {

void notAsked(const std::string& queueName, const std::string& why) {
  std::fprintf(stderr, "ScreenFeed: the printer behind %s is not asked: %s\n", queueName.c_str(),
               why.c_str());
}

}  // namespace

// Compares the queue's whole record as formatted text, so a change that does not reach that text
// is no news. Each call replaces the remembered text: a second call with the same answer gives
// false. The first call compares with an empty string.
bool PrinterBehind::queueNews(const PrinterAttributes& queue,
                              const std::vector<JobAttributes>& queueJobs) {
  StatusText text;
  formatStatus(feedStatus(queue, queueJobs), text);
  std::string queueNow(text.view());
  bool news = queueNow != queueBefore_;
  queueBefore_ = std::move(queueNow);
  return news;
}

// Only a change of said_ is worth a line: a first answer after kNothing passes quietly, while one
// after kSilent or kUnresolved is announced.
void PrinterBehind::sayAnswers(bool answers, const std::string& where, const std::string& why) {
  if (answers) {
    if (said_ == Said::kSilent || said_ == Said::kUnresolved) {
      std::fprintf(stderr, "ScreenFeed: the printer behind %s answers again\n", queueName_.c_str());
    }
    // Set even when nothing was printed, so that the next silence or failed lookup is reported
    // anew.
    said_ = Said::kAnswers;
    return;
  }
  // A repeated silence stays quiet even when where or why differs from the one already printed.
  if (said_ == Said::kSilent) return;
  std::fprintf(stderr, "ScreenFeed: the printer behind %s (%s) does not answer%s%s\n",
               queueName_.c_str(), where.c_str(), why.empty() ? "" : ": ", why.c_str());
  said_ = Said::kSilent;
}

void PrinterBehind::sayNotAsked(const std::string& why) const { notAsked(queueName_, why); }

void PrinterBehind::sayUnresolved(const std::string& line) {
  if (said_ == Said::kUnresolved) return;
  std::fprintf(stderr, "ScreenFeed: the printer behind %s %s\n", queueName_.c_str(), line.c_str());
  said_ = Said::kUnresolved;
}

std::unique_ptr<PrinterBehind> printerBehind(const std::string& queueName,
                                             const PrinterAttributes& queue, double interval,
                                             std::function<void()> news, std::string* notAsked) {
  // The parameter notAsked hides the function of that name here, hence the :: in the call below.
  auto say = [&](const std::string& why) {
    if (notAsked != nullptr) {
      *notAsked = why;
    } else {
      ::notAsked(queueName, why);
    }
  };
  // Tested before the device-uri, so a queue with members gets this reason whatever its device is.
  if (!queue.members.empty()) {
    say("it is a class, shown by its own printers' attributes");
    return nullptr;
  }
  switch (deviceKind(queue.deviceUri)) {
    case DeviceKind::kIpp:
    case DeviceKind::kResolve:
      return std::make_unique<IppPrinterBehind>(queueName, queue.deviceUri, interval,
                                                std::move(news));
    case DeviceKind::kSnmp:
      if (std::string host = snmpHost(queue.deviceUri); !host.empty()) {
        return std::make_unique<SnmpPrinterBehind>(queueName, std::move(host), interval,
                                                   std::move(news));
      }
      say("its device-uri names no host");
      return nullptr;
    case DeviceKind::kHidden:
      say("the scheduler does not show this user the queue's device-uri");
      return nullptr;
    case DeviceKind::kNotIpp:
      // The one case that leaves the switch, for the reason built from the URI's scheme below.
      break;
  }
  // The credentials a device-uri may hold are the scheduler's to use, and never shown.
  std::string shown = withoutCredentials(queue.deviceUri);
  say("its device " + shown.substr(0, shown.find(':')) + ":// does not speak IPP");
  return nullptr;
}

void sayNotAsked(const std::vector<std::pair<std::string, std::string>>& queuesAndWhy) {
  // Past a few queues that share a why, as a room of raw queues does, one line says it for all.
  constexpr std::size_t kNamedAtMost = 3;
  // A vector rather than a map, so the reasons are printed in the order they first came.
  std::vector<std::pair<std::string, std::vector<std::string>>> byWhy;
  for (const auto& [queue, why] : queuesAndWhy) {
    // The capture is written as &why = why because C++17 lambdas cannot capture a structured
    // binding directly.
    auto same = std::find_if(byWhy.begin(), byWhy.end(),
                             [&why = why](const auto& group) { return group.first == why; });
    // Inserting may move the groups, so same is taken again from insert's result.
    if (same == byWhy.end()) same = byWhy.insert(byWhy.end(), {why, {}});
    same->second.push_back(queue);
  }
  for (const auto& [why, queues] : byWhy) {
    // Three queues with one reason get three lines; a fourth turns them into one line that names
    // three "and 1 more".
    if (queues.size() <= kNamedAtMost) {
      for (const std::string& queue : queues) notAsked(queue, why);
      continue;
    }
    std::string named;
    // The comma and space after the last name lead into the format's "and", as in "a, b, c, and 1
    // more".
    for (std::size_t i = 0; i < kNamedAtMost; ++i) named += queues[i] + ", ";
    std::fprintf(stderr,
                 "ScreenFeed: the printers behind %zu queues (%sand %zu more) are not asked, "
                 "each for the same reason: %s\n",
                 queues.size(), named.c_str(), queues.size() - kNamedAtMost, why.c_str());
  }
}
