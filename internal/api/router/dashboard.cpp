// The dashboard's figures in one answer.
#include "absl/time/civil_time.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"

namespace sc::router {

namespace {
constexpr int64_t kRecentExecutions = 5;
}  // namespace

Answer dashboardOverview(const RouterDeps& deps, const Call& call) {
  auto jobs = deps.JobConfigStore->List(call.ctx);
  if (!jobs.ok()) return errorAnswer(500, jobs.error());
  auto execs = deps.ExecutionStore->List(call.ctx);
  if (!execs.ok()) return errorAnswer(500, execs.error());
  auto users = deps.AdminUserStore->List(call.ctx);
  if (!users.ok()) return errorAnswer(500, users.error());
  auto configs = deps.ConfigStore->List(call.ctx);
  if (!configs.ok()) return errorAnswer(500, configs.error());

  dashboardOverviewResponse out;
  JobNameMap names;
  for (const model::JobConfig& job : *jobs) {
    names[job.ID.Hex()] = job.Name;
    if (job.Enabled) ++out.enabledJobTotal;
    if (job.LastStatus == "failed") ++out.failedJobTotal;
  }

  const absl::TimeZone& zone = deps.Zone;
  const absl::CivilDay today = absl::ToCivilDay(deps.Clock(), zone);
  const absl::Time todayStart = absl::FromCivil(absl::CivilSecond(today), zone);

  static const std::string kNoScheduleType;
  const int64_t recent = min(static_cast<int64_t>(execs->size()), kRecentExecutions);
  for (int64_t i = 0; i < recent; ++i) {
    out.recentExecutions.push_back(
        toExecutionItem((*execs)[static_cast<size_t>(i)], names, kNoScheduleType, call.times));
  }
  for (const model::JobExecution& exec : *execs) {
    if (out.lastExecutionAt.empty() && exec.StartedAt.has_value()) {
      out.lastExecutionAt = formatTime(exec.StartedAt, call.times);
    }
    if (exec.CreatedAt > todayStart) {
      ++out.executionToday;
      if (exec.Status == "failed") ++out.failedToday;
    }
  }

  out.jobTotal = static_cast<int64_t>(jobs->size());
  out.adminUserTotal = static_cast<int64_t>(users->size());
  out.systemConfigTotal = static_cast<int64_t>(configs->size());
  return jsonAnswer(200, toJSON(out));
}

}  // namespace sc::router
