// The dashboard's figures in one answer.
#include "absl/time/civil_time.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/store/model/words.h"

namespace sc::router {

namespace {
constexpr int64_t kRecentExecutions = 5;
}  // namespace

Answer dashboardOverview(const RouterDeps& deps, const Call& call) {
  // Counts by the store and one short read of the newest records: the work is the same however
  // long the history grows.
  auto jobs = deps.JobConfigStore->Count(call.ctx);
  if (!jobs.ok()) return errorAnswer(500, jobs.error());
  auto recent = deps.ExecutionStore->Newest(call.ctx, kRecentExecutions);
  if (!recent.ok()) return errorAnswer(500, recent.error());
  auto lastStart = deps.ExecutionStore->NewestStart(call.ctx);
  if (!lastStart.ok()) return errorAnswer(500, lastStart.error());

  const absl::TimeZone& zone = deps.Zone;
  const absl::CivilDay today = absl::ToCivilDay(deps.Clock(), zone);
  const absl::Time todayStart = absl::FromCivil(absl::CivilSecond(today), zone);
  auto createdToday = deps.ExecutionStore->CountCreatedAfter(call.ctx, todayStart, "");
  if (!createdToday.ok()) return errorAnswer(500, createdToday.error());
  auto failedToday = deps.ExecutionStore->CountCreatedAfter(call.ctx, todayStart, std::string(model::Word(model::RunStatus::kFailed)));
  if (!failedToday.ok()) return errorAnswer(500, failedToday.error());

  // Names only of the jobs the recent records name.
  std::vector<model::ObjectID> ids;
  for (const model::JobExecution& exec : *recent) ids.push_back(exec.JobConfigID);
  auto labels = deps.JobConfigStore->Labels(call.ctx, ids);
  if (!labels.ok()) return errorAnswer(500, labels.error());
  JobNameMap names;
  for (const model::JobConfig& job : *labels) names[job.ID.Hex()] = job.Name;

  auto users = deps.AdminUserStore->List(call.ctx);
  if (!users.ok()) return errorAnswer(500, users.error());
  auto configs = deps.ConfigStore->List(call.ctx);
  if (!configs.ok()) return errorAnswer(500, configs.error());

  dashboardOverviewResponse out;
  out.jobTotal = jobs->total;
  out.enabledJobTotal = jobs->enabled;
  out.failedJobTotal = jobs->lastFailed;
  out.executionToday = *createdToday;
  out.failedToday = *failedToday;
  if (*lastStart) out.lastExecutionAt = formatTime(*lastStart, call.times);
  static const std::string kNoScheduleType;
  for (const model::JobExecution& exec : *recent) {
    out.recentExecutions.push_back(toExecutionItem(exec, names, kNoScheduleType, call.times));
  }
  out.adminUserTotal = static_cast<int64_t>(users->size());
  out.systemConfigTotal = static_cast<int64_t>(configs->size());
  return jsonAnswer(200, toJSON(out));
}

}  // namespace sc::router
