// The dashboard's figures in one answer.
#include "absl/time/civil_time.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/store/model/words.h"

namespace sc::router {

namespace {
// Bounds the records read, and with them the ids looked up for names.
constexpr int64_t kRecentExecutions = 5;
}  // namespace

// Gathers every figure before building the answer, so the first store error ends the call with 500
// and no partial figures are sent. The reads are separate calls, so records written in between may
// show in one figure and not in another.
Answer DashboardOverview(const RouterDeps& deps, const Call& call) {
  // Counts by the store and one short read of the newest records: the work is the same however
  // long the history grows.
  auto jobs = deps.job_config_store->Count(call.ctx);
  if (!jobs.ok()) return ErrorAnswer(500, jobs.error());
  auto recent = deps.execution_store->Newest(call.ctx, kRecentExecutions);
  if (!recent.ok()) return ErrorAnswer(500, recent.error());
  auto last_start = deps.execution_store->NewestStart(call.ctx);
  if (!last_start.ok()) return ErrorAnswer(500, last_start.error());

  const absl::TimeZone& zone = deps.zone;
  const absl::CivilDay today = absl::ToCivilDay(deps.clock(), zone);
  // Midnight of the local day as an instant. In a zone at +02:00, a clock of 2024-05-01T23:30Z
  // falls on May 2, so the day starts at 2024-05-01T22:00Z.
  const absl::Time today_start = absl::FromCivil(absl::CivilSecond(today), zone);
  auto created_today = deps.execution_store->CountCreatedAfter(call.ctx, today_start, "");
  if (!created_today.ok()) return ErrorAnswer(500, created_today.error());
  auto failed_today = deps.execution_store->CountCreatedAfter(
      call.ctx, today_start, std::string(model::Word(model::RunStatus::kFailed)));
  if (!failed_today.ok()) return ErrorAnswer(500, failed_today.error());

  // Names only of the jobs the recent records name.
  std::vector<model::ObjectID> ids;
  // Several recent records of one job repeat its id here; the map below holds one entry per job.
  for (const model::JobExecution& exec : *recent) ids.push_back(exec.job_config_id);
  auto labels = deps.job_config_store->Labels(call.ctx, ids);
  if (!labels.ok()) return ErrorAnswer(500, labels.error());
  JobNameMap names;
  // Keyed by the hex form that JobDisplayName looks up; a job without a label stays out of the
  // map, and that function then gives its id.
  for (const model::JobConfig& job : *labels) names[job.id.Hex()] = job.name;

  auto users = deps.admin_user_store->List(call.ctx);
  if (!users.ok()) return ErrorAnswer(500, users.error());
  auto configs = deps.config_store->List(call.ctx);
  if (!configs.ok()) return ErrorAnswer(500, configs.error());

  DashboardOverviewResponse out;
  out.job_total = jobs->total;
  out.enabled_job_total = jobs->enabled;
  out.failed_job_total = jobs->last_failed;
  out.execution_today = *created_today;
  out.failed_today = *failed_today;
  // Without any start the member keeps its default. The origin defaults to stored, so this is
  // written in UTC although the day is counted in `zone`.
  if (*last_start) out.last_execution_at = FormatTime(*last_start, call.times);
  static const std::string kNoScheduleType;
  for (const model::JobExecution& exec : *recent) {
    out.recent_executions.push_back(ToExecutionItem(exec, names, kNoScheduleType, call.times));
  }
  out.admin_user_total = static_cast<int64_t>(users->size());
  out.system_config_total = static_cast<int64_t>(configs->size());
  return JSONAnswer(200, ToJSON(out));
}

}  // namespace sc::router
