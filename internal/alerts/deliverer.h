// The delivery of the outbox: on a thread of its own in every api and worker, takes the due
// entries under a claim, sends each to every enabled channel that does not have it yet, records
// each attempt, retries with a doubling back-off until a day has passed, then gives up (which is
// recorded too). An alert of a job and kind that had one sent within the grouping window waits
// for the window's end and then goes out as one alert with the others that came meanwhile.
//
// A channel that keeps failing is logged once when it starts failing and once when it answers
// again, not once per alert.
//
// Start and Stop are called by the owner's thread; Pass may be called by a test instead (one
// thread at a time).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/alerts/alert_metrics.h"
#include "internal/alerts/channel.h"
#include "internal/instance/periodic.h"
#include "internal/store/alerts.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace sc::alerts {

struct DelivererOptions {
  // How often the outbox is looked at when it had nothing due.
  absl::Duration every = absl::Seconds(1);
  // How long a claim holds an entry: past it, another instance takes the entry again. Longer
  // than the sends of one entry can take.
  absl::Duration lease = absl::Minutes(2);
  // The wait after the first failed round; each later one waits twice as long.
  absl::Duration first_retry = absl::Seconds(30);
  // After this long since the alert was queued, a failed round gives up.
  absl::Duration give_up_after = absl::Hours(24);
  // Alerts of one job and kind within this long of the last one sent are grouped; zero: never.
  absl::Duration group_window = absl::Minutes(10);
  // The most entries one pass takes, so that a stop is never kept waiting long.
  int max_per_pass = 50;
  // Finished alerts queued longer ago than this are deleted, by the first pass and then hourly.
  absl::Duration keep = absl::Hours(24 * 30);
  std::function<absl::Time()> clock = [] { return absl::Now(); };
  std::function<Delivery(const model::AlertChannel&, const model::AlertEntry&, absl::Time)> send =
      Send;
};

class Deliverer {
 public:
  Deliverer(std::shared_ptr<const store::AlertOutbox> outbox,
            std::shared_ptr<const store::AlertChannels> channels,
            std::shared_ptr<log::Logger> logger, std::shared_ptr<AlertMetrics> metrics,
            DelivererOptions options);
  ~Deliverer() { Stop(); }
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  void Start();
  void Stop();
  // Delivers what is due now; returns how many entries it took.
  int Pass(const Context& ctx);

 private:
  // One claimed entry: held for its group's window, or sent and finished.
  void Deliver(const Context& ctx, model::AlertEntry entry);
  // Deletes the finished alerts past `keep`, in batches.
  void Prune(const Context& ctx, absl::Time now);
  // Logs and counts a channel's change between answering and failing.
  void NoteChannel(const model::AlertChannel& channel, const Delivery& got);

  const std::shared_ptr<const store::AlertOutbox> outbox_;
  const std::shared_ptr<const store::AlertChannels> channels_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<AlertMetrics> metrics_;  // may be null
  const DelivererOptions options_;
  std::mutex mu_;
  std::map<std::string, bool> failing_;  // by channel id; guarded by mu_
  std::unique_ptr<instance::Periodic> periodic_;
  absl::Time pruned_ = absl::InfinitePast();  // used by the thread of Pass only
};

// The wait after the `round`th failed round (1 for the first): `first` doubled each round,
// never more than a day.
absl::Duration RetryDelay(absl::Duration first, int64_t round);

}  // namespace sc::alerts
