// Alerts as a program (api or worker) runs them: the stores over the meta database, the outcome
// hook its recorded runs call, and the deliverer on a thread of its own.
//
// Made and started by the program's main thread; the hook and the stores are safe for concurrent
// use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/alerts/alert_settings.h"
#include "internal/alerts/deliverer.h"
#include "internal/alerts/missed_runs.h"
#include "internal/alerts/outcome_alerts.h"
#include "internal/alerts/record_watch.h"
#include "internal/store/mongo/alert_channel_store.h"
#include "internal/store/mongo/alert_outbox_store.h"
#include "internal/store/mongo/client.h"
#include "pkg/log/log.h"
#include "pkg/metrics/metrics.h"

namespace sc::alerts {

class AlertService {
 public:
  // `registry` may be null (no metrics). The settings' warnings are logged here.
  AlertService(const mongo::Database& meta, std::shared_ptr<const store::JobConfigReader> jobs,
               const std::shared_ptr<log::Logger>& logger, metrics::Registry* registry,
               const AlertSettings& settings = LoadAlertSettings());

  // For RecordedRunOptions::before_outcome.
  std::function<void(const Context&, const model::JobExecution&, const model::JobConfig&)>
  OutcomeHook() const;
  // For instance::Liveness::Options::on_cut_off: writes the alert of a run that a stopped
  // instance left, before this one marks it failed. Tried once: a sweep that cannot write it
  // leaves the run for its next round rather than holding up the heartbeat's thread.
  std::function<Error(const Context&, const model::JobExecution&)> CutOffHook() const;
  const std::shared_ptr<mongo::AlertOutboxStore>& outbox() const { return outbox_; }
  const std::shared_ptr<mongo::AlertChannelStore>& channels() const { return channels_; }

  void Start();
  void Stop();
  // The api's evaluation of the rules that need no run's end (missed runs, runs going too long,
  // no success within a window), every ALERTS_EVALUATE_EVERY until Stop.
  void StartEvaluating(std::shared_ptr<const store::JobConfigLister> jobs,
                       std::shared_ptr<const store::JobExecutionLister> executions,
                       std::optional<absl::TimeZone> cron_zone,
                       const std::shared_ptr<log::Logger>& logger);

 private:
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<mongo::AlertOutboxStore> outbox_;
  std::shared_ptr<mongo::AlertChannelStore> channels_;
  std::shared_ptr<AlertMetrics> metrics_;
  std::shared_ptr<const store::JobConfigReader> jobs_;
  std::shared_ptr<const OutcomeAlerts> outcomes_;
  std::unique_ptr<Deliverer> deliverer_;
  const AlertSettings settings_;
  std::shared_ptr<const MissedRuns> missed_;
  std::shared_ptr<const RecordWatch> watch_;
  std::unique_ptr<instance::Periodic> evaluating_;
};

}  // namespace sc::alerts
