// Job management endpoints: the handler list and the job configurations.
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"
#include "internal/jobdef/secrets.h"

namespace sc::router {

Answer listHandlers(const RouterDeps& deps, const Call&) {
  std::vector<handlerItem> items;
  for (const auto& h : deps.Registry->List()) {
    items.push_back({h->Key(), h->Name(), h->Description()});
  }
  return jsonAnswer(200, handlerListJSON(items));
}

Answer listJobs(const RouterDeps& deps, const Call& call) {
  auto jobs = deps.JobConfigStore->List(call.ctx);
  if (!jobs.ok()) return errorAnswer(500, jobs.error());
  std::vector<jobItem> items;
  items.reserve(jobs->size());
  for (const model::JobConfig& job : *jobs) items.push_back(toJobItem(job, call.times));
  return jsonAnswer(200, listJSON(items));
}

Answer getJob(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto job = deps.JobConfigStore->GetByID(call.ctx, *id);
  if (!job.ok()) return errorAnswer(500, job.error());
  if (!job->has_value()) return errorAnswer(404, "job not found");
  return jsonAnswer(200, toJSON(toJobItem(**job, call.times)));
}

Answer createJob(const RouterDeps& deps, const Call& call) {
  upsertJobRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::JobConfig job = model::NewJobConfig(req.Name, req.HandlerKey);
  job.Enabled = req.Enabled;
  job.ScheduleType = req.ScheduleType;
  job.ScheduleValue = req.ScheduleValue;
  job.DefaultParams = req.DefaultParams;
  if (Error err = deps.JobConfigStore->Create(call.ctx, job)) return errorAnswer(500, err);
  return jsonAnswer(201, toJSON(toJobItem(job, call.times)));
}

Answer updateJob(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto found = deps.JobConfigStore->GetByID(call.ctx, *id);
  if (!found.ok()) return errorAnswer(500, found.error());
  if (!found->has_value()) return errorAnswer(404, "job not found");
  upsertJobRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  model::JobConfig job = std::move(**found);
  job.Name = req.Name;
  job.HandlerKey = req.HandlerKey;
  job.Enabled = req.Enabled;
  job.ScheduleType = req.ScheduleType;
  job.ScheduleValue = req.ScheduleValue;
  // The console only ever sees masked keys; a mask sent back unchanged keeps the stored key, as
  // long as it would sign for the same service and account.
  auto defaults = jobdef::RestoreMaskedSecrets(req.DefaultParams, job.DefaultParams);
  if (!defaults.ok()) return errorAnswer(400, defaults.error());
  job.DefaultParams = std::move(*defaults);
  if (Error err = deps.JobConfigStore->Update(call.ctx, job)) return errorAnswer(500, err);
  return jsonAnswer(200, toJSON(toJobItem(job, call.times)));
}

Answer toggleJob(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  toggleJobRequest req;
  if (Error err = decode(call.body, req)) return errorAnswer(400, err);
  if (Error err = deps.JobConfigStore->ToggleEnabled(call.ctx, *id, req.Enabled)) {
    return errorAnswer(500, err);
  }
  return successAnswer();
}

}  // namespace sc::router
