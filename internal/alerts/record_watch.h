// The rules the api evaluates from the running and finished records, so that they fire when no
// worker runs at all: `long_running` for a run still going past its job's bound (once per run,
// its key naming the run) and `no_success` for a job without a successful run within its window
// (once per silence). See watch_rules.h.
//
// Pass is called by one thread at a time (the api's evaluation chore); the rest is read-only.
#pragma once

#include <memory>

#include "absl/time/time.h"
#include "internal/alerts/alert_metrics.h"
#include "internal/alerts/job_rules.h"
#include "internal/store/alerts.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace sc::alerts {

class RecordWatch {
 public:
  // `metrics` may be null.
  RecordWatch(std::shared_ptr<const store::JobConfigLister> jobs,
              std::shared_ptr<const store::JobExecutionLister> executions,
              std::shared_ptr<const store::AlertEnqueuer> outbox, OutcomeRules outcome_defaults,
              WatchRules defaults, std::shared_ptr<log::Logger> logger,
              std::shared_ptr<AlertMetrics> metrics);

  // Queues the alerts due at `now`; returns how many were new.
  int Pass(const Context& ctx, absl::Time now) const;

 private:
  int WatchRuns(const Context& ctx, const model::JobConfig& job, const WatchRules& rules,
                absl::Time now) const;
  int WatchSuccess(const Context& ctx, const model::JobConfig& job, const WatchRules& rules,
                   absl::Time now) const;

  const std::shared_ptr<const store::JobConfigLister> jobs_;
  const std::shared_ptr<const store::JobExecutionLister> executions_;
  const std::shared_ptr<const store::AlertEnqueuer> outbox_;
  const OutcomeRules outcome_defaults_;
  const WatchRules defaults_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<AlertMetrics> metrics_;  // may be null
};

}  // namespace sc::alerts
