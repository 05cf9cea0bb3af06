// Job management endpoints: the handler list and the job configurations.
#include <optional>

#include "internal/alerts/job_rules.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"
#include "internal/executor/overlap.h"
#include "internal/jobdef/secrets.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/rerun_policy.h"

namespace sc::router {
namespace {

// The members of a request that say how the job's runs are bounded and repeated.
void CopyRunControl(const UpsertJobRequest& req, model::JobConfig& job) {
  job.timeout = req.timeout;
  job.overlap = req.overlap;
  job.retries = req.retries;
  job.retry_delay = req.retry_delay;
  job.catch_up = req.catch_up;
  job.alerts = req.alerts == "null" ? "" : req.alerts;
}

model::JobConfig RunControlOf(const UpsertJobRequest& req) {
  model::JobConfig job;
  CopyRunControl(req, job);
  return job;
}

}  // namespace

std::string HandlerListBody(const jobdef::Registry& registry) {
  std::vector<HandlerItem> items;
  for (const auto& h : registry.List()) {
    items.push_back({h->Key(), h->Name(), h->Description(), h->Parameters()});
  }
  return HandlerListJSON(items);
}

Answer ListHandlers(const RouterDeps& deps, const Call&) {
  if (deps.handler_list_body) return JSONAnswer(200, *deps.handler_list_body);
  return JSONAnswer(200, HandlerListBody(*deps.registry));
}

Answer ListJobs(const RouterDeps& deps, const Call& call) {
  auto jobs = deps.job_config_store->List(call.ctx);
  if (!jobs.ok()) return ErrorAnswer(500, jobs.error());
  std::vector<JobItem> items;
  items.reserve(jobs->size());
  for (const model::JobConfig& job : *jobs) items.push_back(ToJobItem(job, call.times));
  return JSONAnswer(200, ListJSON(items));
}

Answer GetJob(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto job = deps.job_config_store->GetByID(call.ctx, *id);
  if (!job.ok()) return ErrorAnswer(500, job.error());
  if (!job->has_value()) return ErrorAnswer(404, "job not found");
  return JSONAnswer(200, ToJSON(ToJobItem(**job, call.times)));
}

namespace {

// The 400 answer for a job's member that cannot be stored as given, or none.
std::optional<Answer> RefusedMembers(const UpsertJobRequest& req) {
  if (Error err = model::CheckRunControl(RunControlOf(req))) return ErrorAnswer(400, err);
  if (auto rules = alerts::ParseJobRules(req.alerts, {}); !rules.ok()) {
    return ErrorAnswer(400, rules.error());
  }
  return std::nullopt;
}

}  // namespace

Answer CreateJob(const RouterDeps& deps, const Call& call) {
  UpsertJobRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (std::optional<Answer> refused = RefusedMembers(req)) return *refused;
  model::JobConfig job = model::NewJobConfig(req.name, req.handler_key);
  job.enabled = req.enabled;
  job.schedule_type = req.schedule_type;
  job.schedule_value = req.schedule_value;
  job.default_params = req.default_params;
  CopyRunControl(req, job);
  if (Error err = deps.job_config_store->Create(call.ctx, job)) return ErrorAnswer(500, err);
  return JSONAnswer(201, ToJSON(ToJobItem(job, call.times)));
}

Answer UpdateJob(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.job_config_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "job not found");
  UpsertJobRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (std::optional<Answer> refused = RefusedMembers(req)) return *refused;
  model::JobConfig job = std::move(**found);
  // Enabled again or given another schedule, the job starts its schedule afresh: no worker runs a
  // due time from before this moment.
  const bool restarts = (!job.enabled && req.enabled) || job.schedule_type != req.schedule_type ||
                        job.schedule_value != req.schedule_value;
  job.schedule_since.reset();
  if (restarts) job.schedule_since = absl::FromUnixMillis(absl::ToUnixMillis(deps.clock()));
  job.name = req.name;
  job.handler_key = req.handler_key;
  job.enabled = req.enabled;
  job.schedule_type = req.schedule_type;
  job.schedule_value = req.schedule_value;
  // The console only ever sees masked keys; a mask sent back unchanged keeps the stored key, as
  // long as it would sign for the same service and account.
  auto defaults = jobdef::RestoreMaskedSecrets(req.default_params, job.default_params);
  if (!defaults.ok()) return ErrorAnswer(400, defaults.error());
  job.default_params = std::move(*defaults);
  CopyRunControl(req, job);
  if (Error err = deps.job_config_store->Update(call.ctx, job)) return ErrorAnswer(500, err);
  return JSONAnswer(200, ToJSON(ToJobItem(job, call.times)));
}

Answer ToggleJob(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  ToggleJobRequest req;
  if (Error err = Decode(call.body, req)) return ErrorAnswer(400, err);
  if (Error err = deps.job_config_store->ToggleEnabled(call.ctx, *id, req.enabled)) {
    return ErrorAnswer(500, err);
  }
  return SuccessAnswer();
}

Answer DeleteJob(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.job_config_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "job not found");
  // A run going would end with no job to record its outcome on. Judged as an overlap policy
  // judges it; a run that starts between this look and the delete still ends in the history.
  executor::OverlapOptions judge;
  judge.runner_gone = deps.runner_gone;
  auto live = executor::LiveRuns(call.ctx, **found, *deps.execution_store, judge);
  if (!live.ok()) return ErrorAnswer(500, live.error());
  if (!live->empty()) {
    return ErrorAnswer(409, "job has a run going (execution " + live->front().id.Hex() +
                                "): stop it or wait for it to end");
  }
  auto deleted = deps.job_config_store->Delete(call.ctx, *id);
  if (!deleted.ok()) return ErrorAnswer(500, deleted.error());
  if (!*deleted) return ErrorAnswer(404, "job not found");
  return SuccessAnswer();
}

}  // namespace sc::router
