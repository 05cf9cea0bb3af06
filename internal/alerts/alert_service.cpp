/*
 * Wires the alert stores, the outcome rules, the periodic evaluators and the deliverer into one
 * object. Everything that raises an alert writes to the shared outbox, and the deliverer is built
 * over that same outbox and the channel store. Start runs only the deliverer; the evaluators need
 * a separate StartEvaluating.
 */
#include "internal/alerts/alert_service.h"

#include <utility>

namespace sc::alerts {

AlertService::AlertService(const mongo::Database& meta,
                           std::shared_ptr<const store::JobConfigReader> jobs,
                           const std::shared_ptr<log::Logger>& logger, metrics::Registry* registry,
                           const AlertSettings& settings)
    : logger_(logger),
      outbox_(mongo::NewAlertOutboxStore(meta)),
      channels_(mongo::NewAlertChannelStore(meta)),
      settings_(settings) {
  for (const std::string& warning : settings.warnings) logger->Warn(warning);
  // metrics_ and jobs_ must be set before outcomes_ is built, which takes both; without a registry
  // metrics_ stays null.
  if (registry != nullptr) metrics_ = std::make_shared<AlertMetrics>(*registry);
  jobs_ = std::move(jobs);
  outcomes_ =
      std::make_shared<const OutcomeAlerts>(outbox_, jobs_, settings.rules, logger, metrics_);
  DelivererOptions options;
  options.group_window = settings.group_window;
  options.first_retry = settings.retry_first;
  options.lease = settings.claim_lease;
  options.keep = settings.retention;
  deliverer_ = std::make_unique<Deliverer>(outbox_, channels_, logger, metrics_, options);
}

void AlertService::StartEvaluating(std::shared_ptr<const store::JobConfigLister> jobs,
                                   std::shared_ptr<const store::JobExecutionLister> executions,
                                   std::optional<absl::TimeZone> cron_zone,
                                   const std::shared_ptr<log::Logger>& logger) {
  missed_ = std::make_shared<const MissedRuns>(jobs, executions, outbox_, settings_.rules,
                                               cron_zone, logger, metrics_);
  // The listers are moved here, so missed_ above has to be built first from copies.
  watch_ = std::make_shared<const RecordWatch>(std::move(jobs), std::move(executions), outbox_,
                                               settings_.rules, settings_.watch, logger, metrics_);
  // The lambda holds its own references to both evaluators. Their results are dropped, so a failed
  // pass stops neither the other one nor the next round.
  evaluating_ = std::make_unique<instance::Periodic>(
      settings_.evaluate_every, [missed = missed_, watch = watch_](const Context& ctx) {
        (void)missed->Pass(ctx, absl::Now());
        (void)watch->Pass(ctx, absl::Now());
      });
}

std::function<Error(const Context&, const model::JobExecution&)> AlertService::CutOffHook() const {
  // Captures the shared pointers rather than `this`, so the hook does not depend on the service's
  // lifetime.
  return [jobs = jobs_, outcomes = outcomes_](const Context& ctx,
                                              const model::JobExecution& exec) -> Error {
    auto job = jobs->GetByID(ctx, exec.job_config_id);
    if (!job.ok()) return job.error().Wrap("read the job of a cut-off run");
    // A job deleted meanwhile has nobody left to tell.
    if (!*job) return Error();
    return outcomes->Queue(ctx, exec, **job, 1);
  };
}

void AlertService::Start() { deliverer_->Start(); }

void AlertService::Stop() {
  // evaluating_ is null unless StartEvaluating was called. It stops first, so its passes queue
  // nothing more once the deliverer is stopping.
  if (evaluating_) evaluating_->Stop();
  deliverer_->Stop();
}

std::function<void(const Context&, const model::JobExecution&, const model::JobConfig&)>
AlertService::OutcomeHook() const {
  return OutcomeAlerts::Hook(outcomes_);
}

}  // namespace sc::alerts
