// Manual runs and the execution history.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/params.h"
#include "internal/api/router/requests.h"
#include "internal/jobdef/secrets.h"
#include "internal/store/model/words.h"

namespace sc::router {
namespace {

// Starts the run on a thread of its own, under the api's context rather than the request's, and
// answers once its record is stored: a client that goes away, or reloads its page, leaves it
// running.
Answer RunDetached(const RouterDeps& deps, const model::JobConfig& job, std::string params) {
  struct Inserted {
    std::mutex mu;
    std::condition_variable told;
    std::optional<Result<std::string>> id;  // guarded by mu
    bool no_place = false;                  // guarded by mu: refused by the run limits
    bool skipped = false;                   // guarded by mu; the error then says why
    void Tell(Result<std::string> r, bool skip = false) {
      std::lock_guard<std::mutex> lock(mu);
      if (!id) {
        id = std::move(r);
        skipped = skip;
      }
      told.notify_all();
    }
  };
  auto inserted = std::make_shared<Inserted>();
  const bool started = deps.detached_runs->Start([run = deps.manual_run, metrics = deps.metrics,
                                                  job, params = std::move(params),
                                                  inserted](const Context& ctx) {
    executor::RunHooks hooks;
    hooks.started = [&](const model::JobExecution& exec) { inserted->Tell(exec.id.Hex()); };
    hooks.skipped = [&](const model::JobExecution& exec) {
      if (metrics) metrics->ManualRun(exec.status);
      inserted->Tell(Error::New(exec.error_message), /*skip=*/true);
    };
    hooks.write_failed = [&](executor::RunWrite what, const model::JobExecution&,
                             const Error& err) {
      if (what == executor::RunWrite::kCreate) inserted->Tell(err);
    };
    if (metrics) {
      hooks.finished = [&](const model::JobExecution& exec) { metrics->ManualRun(exec.status); };
    }
    // Only the api's stop cancels a detached run's context.
    hooks.cancel_cause = [] { return std::string("run stopped: the api is shutting down"); };
    struct TellOnExit {
      Inserted& in;
      ~TellOnExit() { in.Tell(Error::New("the run ended before its record was stored")); }
    } tell_on_exit{*inserted};
    if (const executor::RunReport report = run->Run(ctx, job, params, hooks); report.place_err) {
      std::lock_guard<std::mutex> lock(inserted->mu);
      inserted->no_place = !inserted->id.has_value();
    }
  });
  if (!started) return ErrorAnswer(503, "the api is not taking runs");
  std::unique_lock<std::mutex> lock(inserted->mu);
  inserted->told.wait(lock, [&] { return inserted->id.has_value(); });
  if (inserted->no_place) return ErrorAnswer(429, executor::kNoPlace);
  if (inserted->skipped) return ErrorAnswer(409, inserted->id->error());
  if (!inserted->id->ok()) return ErrorAnswer(500, inserted->id->error());
  return JSONAnswer(202, ToJSON(RunJobAcceptedResponse{**inserted->id}));
}

}  // namespace

Answer RunJob(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.job_config_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "job not found");
  const model::JobConfig& job = **found;

  RunJobRequest req;
  if (Error err = Decode(call.body, req); err && !IsEmptyBody(err)) return ErrorAnswer(400, err);
  // Keys sent back masked, or left to the defaults, stand for the stored ones, and only for the
  // service and account they were stored with.
  auto merged = MergeExecutionParams(jobdef::MaskSecrets(job.default_params), req.params);
  if (!merged.ok()) return ErrorAnswer(400, merged.error());
  auto params = jobdef::RestoreMaskedSecrets(*merged, job.default_params);
  if (!params.ok()) return ErrorAnswer(400, params.error());
  if (req.async) return RunDetached(deps, job, std::move(*params));

  executor::RunHooks hooks;
  if (deps.metrics) {
    hooks.finished = [&](const model::JobExecution& exec) { deps.metrics->ManualRun(exec.status); };
    hooks.skipped = hooks.finished;
  }
  // A failed run-state write leaves the job's previous state; the execution record still tells.
  const executor::RunReport run = deps.manual_run->Run(call.ctx, job, *params, hooks);
  if (run.place_err.Is(executor::kNoPlace)) return ErrorAnswer(429, run.place_err);
  if (run.place_err) return ErrorAnswer(503, run.place_err);
  if (run.create_err) return ErrorAnswer(500, run.create_err);
  // The job's overlap policy kept it from starting; the skipped record tells the history.
  if (run.skipped) return ErrorAnswer(409, run.exec.error_message);
  if (run.result_err) return ErrorAnswer(500, run.result_err);

  const model::JobExecution& exec = run.exec;
  return JSONAnswer(200, ToJSON(RunJobResponse{exec.id.Hex(), exec.status, exec.result_summary,
                                               exec.error_message}));
}

namespace {

// {"list":[...],"total":n,"next":"<id>"}: a page of the history; `next` is empty on the last.
// A total cut off at the cap adds "totalCapped":true (more than `total` match); an exact one
// adds nothing, so that without the cap the answer is as it has always been.
std::string PageJSON(const std::vector<ExecutionItem>& items, int64_t total, bool capped,
                     const std::optional<model::ObjectID>& next) {
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const ExecutionItem& item : items) WriteJSON(w, item);
  w.EndArray().Key("total").Int(total);
  if (capped) w.Key("totalCapped").Bool(true);
  w.Key("next").String(next ? next->Hex() : "").EndObject();
  return w.text();
}

}  // namespace

Answer ListExecutions(const RouterDeps& deps, const Call& call) {
  auto query = ParseExecutionQuery(call.query);
  if (!query.ok()) return ErrorAnswer(400, query.error());

  std::vector<model::JobExecution> execs;
  std::vector<model::JobConfig> jobs;
  int64_t total = 0;
  bool capped = false;
  std::optional<model::ObjectID> next;
  if (*query) {
    (*query)->total_cap = deps.execution_total_cap;
    // A page reads its own records and only the jobs they name.
    auto page = deps.execution_store->Page(call.ctx, **query);
    if (!page.ok()) {
      if (page.error().Is(model::kUnknownExecution)) {
        return ErrorAnswer(400, "invalid before: no such execution");
      }
      return ErrorAnswer(500, page.error());
    }
    std::vector<model::ObjectID> ids;
    for (const model::JobExecution& exec : page->items) ids.push_back(exec.job_config_id);
    auto labels = deps.job_config_store->Labels(call.ctx, ids);
    if (!labels.ok()) return ErrorAnswer(500, labels.error());
    execs = std::move(page->items);
    jobs = std::move(*labels);
    total = page->total;
    capped = page->total_capped;
    next = page->next;
  } else {
    auto all = deps.job_config_store->List(call.ctx);
    if (!all.ok()) return ErrorAnswer(500, all.error());
    auto summaries = deps.execution_store->ListSummaries(call.ctx);
    if (!summaries.ok()) return ErrorAnswer(500, summaries.error());
    jobs = std::move(*all);
    execs = std::move(*summaries);
  }

  JobNameMap names;
  absl::flat_hash_map<std::string, std::string> schedule_types;
  for (const model::JobConfig& job : jobs) {
    std::string hex = job.id.Hex();
    names[hex] = job.name;
    schedule_types[hex] = job.schedule_type;
  }
  std::vector<ExecutionItem> items;
  items.reserve(execs.size());
  static const std::string kNone;
  for (const model::JobExecution& exec : execs) {
    auto it = schedule_types.find(exec.job_config_id.Hex());
    items.push_back(
        ToExecutionItem(exec, names, it == schedule_types.end() ? kNone : it->second, call.times));
  }
  if (*query) return JSONAnswer(200, PageJSON(items, total, capped, next));
  return JSONAnswer(200, ListJSON(items));
}

Answer CountExecutions(const RouterDeps& deps, const Call& call) {
  // The page's parameters, checked as the page checks them; only jobId and status count.
  auto query = ParseExecutionQuery(call.query);
  if (!query.ok()) return ErrorAnswer(400, query.error());
  auto n = deps.execution_store->CountMatching(call.ctx, query->value_or(model::ExecutionQuery{}));
  if (!n.ok()) return ErrorAnswer(500, n.error());
  json::Writer w;
  w.BeginObject().Key("total").Int(*n).EndObject();
  return JSONAnswer(200, w.text());
}

Answer GetExecution(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto exec = deps.execution_store->GetByID(call.ctx, *id);
  if (!exec.ok()) return ErrorAnswer(500, exec.error());
  if (!exec->has_value()) return ErrorAnswer(404, "execution not found");
  ExecutionDetailItem item = ToExecutionDetailItem(**exec, call.times, deps.clock());
  auto job = deps.job_config_store->GetByID(call.ctx, (*exec)->job_config_id);
  if (!job.ok()) return ErrorAnswer(500, job.error());
  if (job->has_value()) item.schedule_type = (*job)->schedule_type;
  return JSONAnswer(200, ToJSON(item));
}

Answer DownloadExecutionLog(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto exec = deps.execution_store->GetByID(call.ctx, *id);
  if (!exec.ok()) return ErrorAnswer(500, exec.error());
  // A name of any other form is refused like a missing one: the record must never be able to
  // point the download outside the log directory.
  if (!exec->has_value() || !jobdef::LogCollector::IsLogFileName((*exec)->log_file)) {
    return ErrorAnswer(404, "log file not found");
  }
  const std::string& name = (*exec)->log_file;
  std::string path = deps.log_dir + "/" + name;
  // Only a regular file of the folder itself: a link of the right name could point anywhere.
  // (The download opens it without following a link, should one be put there meanwhile.)
  struct stat st {};
  const bool listed = ::lstat(path.c_str(), &st) == 0;
  if ((!listed && errno == ENOENT) || (listed && !S_ISREG(st.st_mode))) {
    return ErrorAnswer(404, "log file not found on disk");
  }
  Answer a;
  a.file = std::move(path);
  a.attachment_name = name;
  return a;
}

}  // namespace sc::router
