/*
 * Evaluates the rules on running and on succeeded runs, job by job, and queues what they raise.
 * Pass merges each job's own rules with the defaults, then hands them to WatchRuns and
 * WatchSuccess, which fetch the records, leave the decision to LongRunningAlert and
 * NoSuccessAlert, and return how many alerts were new. A store error costs only that check of that
 * job, except when the job listing itself fails.
 */
#include "internal/alerts/record_watch.h"

#include <utility>
#include <vector>

#include "internal/alerts/queue_alert.h"
#include "internal/alerts/watch_rules.h"

namespace sc::alerts {

RecordWatch::RecordWatch(std::shared_ptr<const store::JobConfigLister> jobs,
                         std::shared_ptr<const store::JobExecutionLister> executions,
                         std::shared_ptr<const store::AlertEnqueuer> outbox,
                         OutcomeRules outcome_defaults, WatchRules defaults,
                         std::shared_ptr<log::Logger> logger, std::shared_ptr<AlertMetrics> metrics)
    : jobs_(std::move(jobs)),
      executions_(std::move(executions)),
      outbox_(std::move(outbox)),
      outcome_defaults_(outcome_defaults),
      defaults_(defaults),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)) {}

int RecordWatch::Pass(const Context& ctx, absl::Time now) const {
  auto jobs = jobs_->List(ctx);
  if (!jobs.ok()) {
    logger_->Warn("run watch failed", {{"error", jobs.error()}});
    return 0;
  }
  int queued = 0;
  for (const model::JobConfig& job : *jobs) {
    // A cancelled context ends the pass between jobs; what was queued so far is still counted.
    if (ctx.Done()) break;
    Result<JobRules> rules = ParseJobRules(job.alerts, outcome_defaults_, defaults_);
    if (!rules.ok()) continue;
    queued += WatchRuns(ctx, job, rules->watch, now);
    queued += WatchSuccess(ctx, job, rules->watch, now);
  }
  return queued;
}

int RecordWatch::WatchRuns(const Context& ctx, const model::JobConfig& job, const WatchRules& rules,
                           absl::Time now) const {
  // Unlike WatchSuccess this does not look at `enabled`: a run of a job disabled meanwhile is
  // still watched.
  if (!rules.longer_than && !rules.longer_than_usual) return 0;
  auto running = executions_->RunningOf(ctx, job.id);
  if (!running.ok()) {
    logger_->Warn("run watch failed", {{"jobID", job.id.Hex()}, {"error", running.error()}});
    return 0;
  }
  if (running->empty()) return 0;
  std::optional<absl::Duration> usual;
  // The history is read only when this rule is set and something is running. Otherwise `usual`
  // stays empty.
  if (rules.longer_than_usual) {
    auto done = executions_->LastSucceeded(ctx, job.id, kUsualOf);
    if (!done.ok()) {
      logger_->Warn("run watch failed", {{"jobID", job.id.Hex()}, {"error", done.error()}});
      return 0;
    }
    usual = UsualDuration(*done);
  }
  int queued = 0;
  for (const model::JobExecution& run : *running) {
    std::optional<model::AlertEntry> entry = LongRunningAlert(rules, job, run, usual, now);
    if (entry && QueueRuleAlert(ctx, *outbox_, *entry, *logger_, metrics_.get())) ++queued;
  }
  return queued;
}

int RecordWatch::WatchSuccess(const Context& ctx, const model::JobConfig& job,
                              const WatchRules& rules, absl::Time now) const {
  // A disabled job is not expected to succeed, so its silence raises nothing.
  if (!rules.success_within || !job.enabled) return 0;
  auto last = executions_->LastSucceeded(ctx, job.id, 1);
  if (!last.ok()) {
    logger_->Warn("run watch failed", {{"jobID", job.id.Hex()}, {"error", last.error()}});
    return 0;
  }
  // Stays empty when the job has no successful run; NoSuccessAlert gets that case as it is.
  std::optional<absl::Time> finished;
  if (!last->empty()) {
    // A record without a finish time is dated by its creation instead.
    finished = last->front().finished_at.value_or(last->front().created_at);
  }
  std::optional<model::AlertEntry> entry = NoSuccessAlert(rules, job, finished, now);
  return entry && QueueRuleAlert(ctx, *outbox_, *entry, *logger_, metrics_.get()) ? 1 : 0;
}

}  // namespace sc::alerts
