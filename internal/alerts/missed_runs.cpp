/*
 * Finds the scheduled jobs that stayed silent past their grace and queues one alert for each. Pass
 * lists the jobs, drops those without a usable rule, works out the first due time after the job's
 * last write, and asks the store for runs only once that time plus the grace is over. A failure on
 * one job skips that job; a failed listing ends the pass.
 */
#include "internal/alerts/missed_runs.h"

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/alerts/job_rules.h"
#include "internal/alerts/queue_alert.h"
#include "internal/scheduler/due_times.h"
#include "internal/store/model/words.h"
#include "pkg/timeutil/duration.h"

namespace sc::alerts {

MissedRuns::MissedRuns(std::shared_ptr<const store::JobConfigLister> jobs,
                       std::shared_ptr<const store::JobExecutionLister> executions,
                       std::shared_ptr<const store::AlertEnqueuer> outbox, OutcomeRules defaults,
                       std::optional<absl::TimeZone> cron_zone, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<AlertMetrics> metrics)
    : jobs_(std::move(jobs)),
      executions_(std::move(executions)),
      outbox_(std::move(outbox)),
      defaults_(defaults),
      cron_zone_(cron_zone),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)) {}

int MissedRuns::Pass(const Context& ctx, absl::Time now) const {
  auto jobs = jobs_->List(ctx);
  if (!jobs.ok()) {
    logger_->Warn("missed run check failed", {{"error", jobs.error()}});
    return 0;
  }
  int queued = 0;
  for (const model::JobConfig& job : *jobs) {
    if (!job.enabled || job.schedule_type == model::Word(model::ScheduleKind::kManual)) continue;
    Result<JobRules> rules = ParseJobRules(job.alerts, defaults_);
    if (!rules.ok() || !rules->missed_after) continue;
    // Counted from the job's last write, and only the first due time is needed.
    auto due = scheduler::NextDueTimes(job.schedule_type, job.schedule_value, job.updated_at, 1,
                                       cron_zone_);
    // With a 1m interval, a 5m grace and a write at 12:00:00, the job is due at 12:01:00 and late
    // from 12:06:00 on.
    if (!due.ok() || due->empty() || now < due->front() + *rules->missed_after) continue;
    auto since = executions_->CreatedSince(ctx, job.updated_at, job.id);
    if (!since.ok()) {
      logger_->Warn("missed run check failed", {{"jobID", job.id.Hex()}, {"error", since.error()}});
      continue;
    }
    if (!since->empty()) continue;
    model::AlertEntry entry;
    // The write time in the key keeps it the same on every pass of one silence; a later write of
    // the job gives a new key.
    entry.key =
        absl::StrCat(job.id.Hex(), ":", kAlertMissedRun, ":", absl::ToUnixMillis(job.updated_at));
    entry.kind = kAlertMissedRun;
    entry.job_config_id = job.id;
    entry.job_name = job.name;
    entry.text =
        absl::StrCat("job \"", job.name, "\" was due at ",
                     absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", due->front(), absl::UTCTimeZone()),
                     " and no run started within ", timeutil::FormatDuration(*rules->missed_after));
    entry.created_at = entry.next_attempt_at = now;
    queued += QueueRuleAlert(ctx, *outbox_, entry, *logger_, metrics_.get()) ? 1 : 0;
  }
  return queued;
}

}  // namespace sc::alerts
