// Manual runs and the execution history.
#include <sys/stat.h>

#include <cerrno>

#include "absl/container/flat_hash_map.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/params.h"
#include "internal/api/router/requests.h"
#include "internal/jobdef/outcome.h"
#include "internal/jobdef/secrets.h"
#include "internal/store/model/words.h"

namespace sc::router {

Answer runJob(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto found = deps.JobConfigStore->GetByID(call.ctx, *id);
  if (!found.ok()) return errorAnswer(500, found.error());
  if (!found->has_value()) return errorAnswer(404, "job not found");
  const model::JobConfig& job = **found;

  runJobRequest req;
  if (Error err = decode(call.body, req); err && !IsEmptyBody(err)) return errorAnswer(400, err);
  // Keys sent back masked, or left to the defaults, stand for the stored ones, and only for the
  // service and account they were stored with.
  auto merged = mergeExecutionParams(jobdef::MaskSecrets(job.DefaultParams), req.Params);
  if (!merged.ok()) return errorAnswer(400, merged.error());
  auto params = jobdef::RestoreMaskedSecrets(*merged, job.DefaultParams);
  if (!params.ok()) return errorAnswer(400, params.error());

  const absl::Time start = deps.Clock();
  model::JobExecution exec;
  exec.JobConfigID = job.ID;
  exec.TriggerType = model::Word(model::TriggerKind::kManual);
  exec.Status = model::Word(model::RunStatus::kRunning);
  exec.ParamsSnapshot = jobdef::MaskSecrets(*params);
  exec.StartedAt = start;
  exec.CreatedAt = start;
  exec.RunnerID = deps.RunnerID;
  if (Error err = deps.ExecutionStore->Create(call.ctx, exec)) return errorAnswer(500, err);

  const std::string executionID = exec.ID.Hex();
  auto collector = jobdef::NewLogCollector();
  jobdef::ExecuteRequest request;
  request.ExecutionID = executionID;
  request.JobID = job.ID.Hex();
  request.TriggerType = model::Word(model::TriggerKind::kManual);
  request.Params = *params;
  request.LogCollector = collector;
  const Error runErr = deps.Executor->Execute(call.ctx, job.HandlerKey, std::move(request));

  const absl::Time finish = deps.Clock();
  jobdef::RecordOutcome(exec, model::TriggerKind::kManual, finish, runErr, collector->Flush(executionID, deps.LogDir));
  if (deps.Metrics) deps.Metrics->ManualRun(exec.Status);
  // The run happened, so its outcome is recorded even when the client has gone away (or a proxy
  // gave up on the request): the writes get deadlines of their own, which the request's
  // cancellation does not cut. A failed run-state write leaves the job's previous state; the
  // execution record still tells.
  const Context outcome;
  (void)deps.JobConfigStore->UpdateRunState(outcome, job.ID, exec.Status, finish);
  if (Error err = deps.ExecutionStore->UpdateResult(outcome, exec)) return errorAnswer(500, err);

  return jsonAnswer(
      200, toJSON(runJobResponse{executionID, exec.Status, exec.ResultSummary, exec.ErrorMessage}));
}

namespace {

// {"list":[...],"total":n,"next":"<id>"}: a page of the history; `next` is empty on the last.
std::string pageJSON(const std::vector<executionItem>& items, int64_t total,
                     const std::optional<model::ObjectID>& next) {
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const executionItem& item : items) writeJSON(w, item);
  w.EndArray().Key("total").Int(total).Key("next").String(next ? next->Hex() : "").EndObject();
  return w.text();
}

}  // namespace

Answer listExecutions(const RouterDeps& deps, const Call& call) {
  auto query = parseExecutionQuery(call.query);
  if (!query.ok()) return errorAnswer(400, query.error());

  std::vector<model::JobExecution> execs;
  std::vector<model::JobConfig> jobs;
  int64_t total = 0;
  std::optional<model::ObjectID> next;
  if (*query) {
    // A page reads its own records and only the jobs they name.
    auto page = deps.ExecutionStore->Page(call.ctx, **query);
    if (!page.ok()) {
      if (page.error().Is(model::kUnknownExecution)) {
        return errorAnswer(400, "invalid before: no such execution");
      }
      return errorAnswer(500, page.error());
    }
    std::vector<model::ObjectID> ids;
    for (const model::JobExecution& exec : page->items) ids.push_back(exec.JobConfigID);
    auto labels = deps.JobConfigStore->Labels(call.ctx, ids);
    if (!labels.ok()) return errorAnswer(500, labels.error());
    execs = std::move(page->items);
    jobs = std::move(*labels);
    total = page->total;
    next = page->next;
  } else {
    auto all = deps.JobConfigStore->List(call.ctx);
    if (!all.ok()) return errorAnswer(500, all.error());
    auto summaries = deps.ExecutionStore->ListSummaries(call.ctx);
    if (!summaries.ok()) return errorAnswer(500, summaries.error());
    jobs = std::move(*all);
    execs = std::move(*summaries);
  }

  JobNameMap names;
  absl::flat_hash_map<std::string, std::string> scheduleTypes;
  for (const model::JobConfig& job : jobs) {
    std::string hex = job.ID.Hex();
    names[hex] = job.Name;
    scheduleTypes[hex] = job.ScheduleType;
  }
  std::vector<executionItem> items;
  items.reserve(execs.size());
  static const std::string kNone;
  for (const model::JobExecution& exec : execs) {
    auto it = scheduleTypes.find(exec.JobConfigID.Hex());
    items.push_back(
        toExecutionItem(exec, names, it == scheduleTypes.end() ? kNone : it->second, call.times));
  }
  if (*query) return jsonAnswer(200, pageJSON(items, total, next));
  return jsonAnswer(200, listJSON(items));
}

Answer getExecution(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto exec = deps.ExecutionStore->GetByID(call.ctx, *id);
  if (!exec.ok()) return errorAnswer(500, exec.error());
  if (!exec->has_value()) return errorAnswer(404, "execution not found");
  executionDetailItem item = toExecutionDetailItem(**exec, call.times);
  auto job = deps.JobConfigStore->GetByID(call.ctx, (*exec)->JobConfigID);
  if (!job.ok()) return errorAnswer(500, job.error());
  if (job->has_value()) item.scheduleType = (*job)->ScheduleType;
  return jsonAnswer(200, toJSON(item));
}

Answer downloadExecutionLog(const RouterDeps& deps, const Call& call) {
  auto id = parseID(call.id);
  if (!id.ok()) return errorAnswer(400, id.error());
  auto exec = deps.ExecutionStore->GetByID(call.ctx, *id);
  if (!exec.ok()) return errorAnswer(500, exec.error());
  // A name of any other form is refused like a missing one: the record must never be able to
  // point the download outside the log directory.
  if (!exec->has_value() || !jobdef::LogCollector::IsLogFileName((*exec)->LogFile)) {
    return errorAnswer(404, "log file not found");
  }
  const std::string& name = (*exec)->LogFile;
  std::string path = deps.LogDir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return errorAnswer(404, "log file not found on disk");
  }
  Answer a;
  a.file = std::move(path);
  a.attachmentName = name;
  return a;
}

}  // namespace sc::router
