// The rule the api evaluates from the schedules and the records, so that it fires when no
// worker runs at all: a job with `missedAfter` whose first due time after the job's last write
// (a run's end writes it, as does every change) passed that long ago without any run starting
// since raises `missed_run`, once per silence (its key names the job and that write).
//
// Pass is called by one thread at a time (the api's evaluation chore); the rest is read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/alerts/alert_metrics.h"
#include "internal/alerts/rules.h"
#include "internal/store/alerts.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace sc::alerts {

inline constexpr const char* kAlertMissedRun = "missed_run";

class MissedRuns {
 public:
  MissedRuns(std::shared_ptr<const store::JobConfigLister> jobs,
             std::shared_ptr<const store::JobExecutionLister> executions,
             std::shared_ptr<const store::AlertEnqueuer> outbox, OutcomeRules defaults,
             std::optional<absl::TimeZone> cron_zone, std::shared_ptr<log::Logger> logger,
             std::shared_ptr<AlertMetrics> metrics);

  // Queues the alerts of the jobs silent at `now`; returns how many were new.
  int Pass(const Context& ctx, absl::Time now) const;

 private:
  const std::shared_ptr<const store::JobConfigLister> jobs_;
  const std::shared_ptr<const store::JobExecutionLister> executions_;
  const std::shared_ptr<const store::AlertEnqueuer> outbox_;
  const OutcomeRules defaults_;
  const std::optional<absl::TimeZone> cron_zone_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<AlertMetrics> metrics_;  // may be null
};

}  // namespace sc::alerts
