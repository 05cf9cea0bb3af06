// The alerts of runs' outcomes, written into the outbox by the recorded run before it writes the
// outcome (RecordedRunOptions::before_outcome): a program killed between the two loses no alert,
// and writing the same outcome's alert again is a no-op by its key.
//
// Read-only after construction; safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "absl/time/clock.h"
#include "internal/alerts/alert_metrics.h"
#include "internal/alerts/rules.h"
#include "internal/store/alerts.h"
#include "internal/store/job_configs.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace sc::alerts {

class OutcomeAlerts {
 public:
  // How often a failed write of an alert is tried in all, and the first wait between tries
  // (doubled after each), as the scheduler tries a run's own writes.
  static constexpr int kAttempts = 4;
  static constexpr absl::Duration kFirstRetry = absl::Milliseconds(500);

  // `jobs` gives a job's last status before the run's own is written (the job a scheduled run
  // holds may have been read long ago).
  OutcomeAlerts(std::shared_ptr<const store::AlertEnqueuer> outbox,
                std::shared_ptr<const store::JobConfigReader> jobs, OutcomeRules rules,
                std::shared_ptr<log::Logger> logger, std::shared_ptr<AlertMetrics> metrics);

  // Queues the alert that `exec` of `job` raises, if any. A write that still fails after
  // kAttempts tries is logged: the outcome is written all the same.
  void Record(const Context& ctx, const model::JobExecution& exec,
              const model::JobConfig& job) const;
  // Queues the alert of `exec` as Record does, tried `attempts` times in all; the error of the
  // last try, logged, when none succeeded.
  Error Queue(const Context& ctx, const model::JobExecution& exec, const model::JobConfig& job,
              int attempts) const;

  // Record as a function, for RecordedRunOptions::before_outcome; keeps this alive.
  static std::function<void(const Context&, const model::JobExecution&, const model::JobConfig&)>
  Hook(std::shared_ptr<const OutcomeAlerts> alerts);

 private:
  const std::shared_ptr<const store::AlertEnqueuer> outbox_;
  const std::shared_ptr<const store::JobConfigReader> jobs_;
  const OutcomeRules rules_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<AlertMetrics> metrics_;  // may be null
};

}  // namespace sc::alerts
