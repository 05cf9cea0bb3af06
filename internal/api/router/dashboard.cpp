// The dashboard's figures in one answer.
#include "absl/time/civil_time.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/store/model/words.h"

namespace sc::router {

namespace {
// Limits the newest records read, and with them the job names looked up below.
constexpr int64_t kRecentExecutions = 5;
}  // namespace

// All reads come before the answer is built, so a failure in any of them gives a 500 with that
// store's error text and never a partly filled dashboard.
Answer DashboardOverview(const RouterDeps& deps, const Call& call) {
  // Counts by the store and one short read of the newest records: the work is the same however
  // long the history grows.
  auto jobs = deps.JobConfigStore->Count(call.ctx);
  if (!jobs.ok()) return ErrorAnswer(500, jobs.error());
  auto recent = deps.ExecutionStore->Newest(call.ctx, kRecentExecutions);
  if (!recent.ok()) return ErrorAnswer(500, recent.error());
  auto last_start = deps.ExecutionStore->NewestStart(call.ctx);
  if (!last_start.ok()) return ErrorAnswer(500, last_start.error());

  const absl::TimeZone& zone = deps.Zone;
  // The day is taken in the configured zone and its midnight turned back into an instant. At 20:00
  // UTC on 1 May with a zone of +08:00 it is already 2 May, so today starts at 16:00 UTC on 1 May.
  const absl::CivilDay today = absl::ToCivilDay(deps.Clock(), zone);
  const absl::Time today_start = absl::FromCivil(absl::CivilSecond(today), zone);
  auto created_today = deps.ExecutionStore->CountCreatedAfter(call.ctx, today_start, "");
  if (!created_today.ok()) return ErrorAnswer(500, created_today.error());
  auto failed_today = deps.ExecutionStore->CountCreatedAfter(
      call.ctx, today_start, std::string(model::Word(model::RunStatus::kFailed)));
  if (!failed_today.ok()) return ErrorAnswer(500, failed_today.error());

  // Names only of the jobs the recent records name.
  std::vector<model::ObjectID> ids;
  // One id is added per record, so a job that ran several times recently appears several times.
  for (const model::JobExecution& exec : *recent) ids.push_back(exec.JobConfigID);
  auto labels = deps.JobConfigStore->Labels(call.ctx, ids);
  if (!labels.ok()) return ErrorAnswer(500, labels.error());
  JobNameMap names;
  // The key must be the hexadecimal form, which is what JobDisplayName looks up.
  for (const model::JobConfig& job : *labels) names[job.ID.Hex()] = job.Name;

  auto users = deps.AdminUserStore->List(call.ctx);
  if (!users.ok()) return ErrorAnswer(500, users.error());
  auto configs = deps.ConfigStore->List(call.ctx);
  if (!configs.ok()) return ErrorAnswer(500, configs.error());

  DashboardOverviewResponse out;
  out.jobTotal = jobs->total;
  out.enabledJobTotal = jobs->enabled;
  out.failedJobTotal = jobs->lastFailed;
  out.executionToday = *created_today;
  out.failedToday = *failed_today;
  // Without a latest start the member keeps its default. Otherwise the time counts as stored and
  // is written in UTC, even though today follows the configured zone.
  if (*last_start) out.lastExecutionAt = FormatTime(*last_start, call.times);
  static const std::string kNoScheduleType;
  for (const model::JobExecution& exec : *recent) {
    out.recentExecutions.push_back(ToExecutionItem(exec, names, kNoScheduleType, call.times));
  }
  // These two totals are the sizes of full lists, so their cost grows with the number of users and
  // configs, not with the execution history.
  out.adminUserTotal = static_cast<int64_t>(users->size());
  out.systemConfigTotal = static_cast<int64_t>(configs->size());
  return JSONAnswer(200, ToJSON(out));
}

}  // namespace sc::router
