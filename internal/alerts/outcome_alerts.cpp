#include "internal/alerts/outcome_alerts.h"

#include <string>
#include <utility>

#include "internal/alerts/job_rules.h"
#include "internal/store/model/words.h"

namespace sc::alerts {

OutcomeAlerts::OutcomeAlerts(std::shared_ptr<const store::AlertEnqueuer> outbox,
                             std::shared_ptr<const store::JobConfigReader> jobs, OutcomeRules rules,
                             std::shared_ptr<log::Logger> logger,
                             std::shared_ptr<AlertMetrics> metrics)
    : outbox_(std::move(outbox)),
      jobs_(std::move(jobs)),
      rules_(rules),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)) {}

void OutcomeAlerts::Record(const Context& ctx, const model::JobExecution& exec,
                           const model::JobConfig& job) const {
  (void)Queue(ctx, exec, job, kAttempts);
}

Error OutcomeAlerts::Queue(const Context& ctx, const model::JobExecution& exec,
                           const model::JobConfig& job, int attempts) const {
  // A job file synced with unreadable rules (the api refuses them) keeps the defaults.
  Result<JobRules> own = ParseJobRules(job.alerts, rules_);
  const OutcomeRules rules = own.ok() ? own->outcome : rules_;
  std::string previous = job.last_status;
  // Only a success needs the job's stored state: it is a recovery after a failure.
  if (rules.on_recovery && exec.status == model::Word(model::RunStatus::kSuccess) && jobs_) {
    auto stored = jobs_->GetByID(ctx, job.id);
    if (stored.ok() && *stored) previous = (*stored)->last_status;
  }
  std::optional<model::AlertEntry> entry = OutcomeAlert(rules, exec, job, previous, absl::Now());
  if (!entry) return Error();
  // The outcome's own writes are tried again over a short outage; so is its alert, which must be
  // in the outbox before them.
  Result<bool> stored = outbox_->Enqueue(ctx, *entry);
  absl::Duration wait = kFirstRetry;
  for (int attempt = 1; !stored.ok() && attempt < attempts; ++attempt) {
    if (ctx.SleepFor(wait)) break;
    wait *= 2;
    stored = outbox_->Enqueue(ctx, *entry);
  }
  if (!stored.ok()) {
    logger_->Error("alert not queued", {{"alert", entry->key},
                                        {"jobID", job.id.Hex()},
                                        {"executionID", exec.id.Hex()},
                                        {"error", stored.error()}});
    return stored.error();
  }
  if (*stored && metrics_) metrics_->Queued(entry->kind);
  return Error();
}

std::function<void(const Context&, const model::JobExecution&, const model::JobConfig&)>
OutcomeAlerts::Hook(std::shared_ptr<const OutcomeAlerts> alerts) {
  return
      [alerts = std::move(alerts)](const Context& ctx, const model::JobExecution& exec,
                                   const model::JobConfig& job) { alerts->Record(ctx, exec, job); };
}

}  // namespace sc::alerts
