// Stopping a run: the request goes into the execution's record, where the process that runs it
// (any worker or api sharing the meta database) finds it by its poll and cancels the run. A run
// whose runner has stopped is marked failed here at once.
#include <string>

#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/params.h"
#include "internal/store/model/words.h"

namespace sc::router {
namespace {

// The account name of the caller, as it signed in.
Result<std::string> CallerAccount(const RouterDeps&, const Call& call) {
  if (call.caller.account.empty()) return Error::New("the caller's account is not known");
  return call.caller.account;
}

bool IsRunning(const model::JobExecution& exec) {
  return exec.status == model::Word(model::RunStatus::kRunning);
}

Answer NotRunning(const model::JobExecution& exec) {
  return ErrorAnswer(409, "execution is not running (status " + exec.status + ")");
}

Answer Asked(const model::JobExecution& exec, const TimeForm& times) {
  StopExecutionResponse r;
  r.execution_id = exec.id.Hex();
  r.status = exec.status;
  r.stop_requested_by = exec.stop_requested_by;
  r.stop_requested_at = FormatTime(exec.stop_requested_at, times);
  return JSONAnswer(202, ToJSON(r));
}

}  // namespace

Answer StopExecution(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  auto found = deps.execution_store->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!found->has_value()) return ErrorAnswer(404, "execution not found");
  model::JobExecution exec = std::move(**found);
  if (!IsRunning(exec)) return NotRunning(exec);
  // Asked before: the run is being stopped in the name of whoever asked first.
  if (exec.stop_requested_at) return Asked(exec, call.times);
  auto account = CallerAccount(deps, call);
  if (!account.ok()) return ErrorAnswer(500, account.error());
  const std::string message = "run stopped by " + *account;
  const absl::Time now = deps.clock();

  // Nobody would see a request to a runner that is gone: the run ended with it.
  Result<bool> gone = deps.runner_gone ? deps.runner_gone(call.ctx, exec.runner_id) : false;
  if (!gone.ok()) return ErrorAnswer(500, gone.error().Wrap("check the runner"));
  if (*gone) {
    // The record says who stopped it, as a stop its runner honoured does.
    if (auto asked = deps.execution_store->RequestStop(call.ctx, *id, *account, now); !asked.ok()) {
      return ErrorAnswer(500, asked.error());
    }
    // Its alert goes into the outbox before the record says how it ended, as a run's own end
    // writes it: an api killed in between loses nothing, and a later marking of the same run
    // adds no second alert.
    if (deps.before_outcome) {
      auto job = deps.job_config_store->GetByID(call.ctx, exec.job_config_id);
      if (job.ok() && job->has_value()) {
        model::JobExecution ended = exec;
        ended.status = model::Word(model::RunStatus::kFailed);
        ended.error_message = message;
        ended.finished_at = now;
        deps.before_outcome(call.ctx, ended, **job);
      }
    }
    auto marked = deps.execution_store->FailRunning(call.ctx, exec, message, now);
    if (!marked.ok()) return ErrorAnswer(500, marked.error());
    auto after = deps.execution_store->GetByID(call.ctx, *id);
    if (!after.ok()) return ErrorAnswer(500, after.error());
    if (!after->has_value()) return ErrorAnswer(404, "execution not found");
    if (!*marked) return NotRunning(**after);
    // The job's last status follows its newest run, as the run's own end would have set it. The
    // stop has happened all the same when that write fails.
    auto newest = deps.execution_store->IsNewestOfJob(call.ctx, **after);
    Error state = newest.ok() ? Error() : newest.error();
    if (newest.ok() && *newest) {
      state = deps.job_config_store->UpdateRunState(call.ctx, (*after)->job_config_id,
                                                    (*after)->status, (*after)->finished_at);
    }
    if (state && deps.logger) {
      deps.logger->Warn("record the job's last status failed",
                        {{"executionID", id->Hex()}, {"error", state}});
    }
    StopExecutionResponse r;
    r.execution_id = (*after)->id.Hex();
    r.status = (*after)->status;
    r.error_message = (*after)->error_message;
    return JSONAnswer(200, ToJSON(r));
  }

  auto stored = deps.execution_store->RequestStop(call.ctx, *id, *account, now);
  if (!stored.ok()) return ErrorAnswer(500, stored.error());
  // Stored or not, the record now tells: ended meanwhile, or asked by someone else first.
  auto after = deps.execution_store->GetByID(call.ctx, *id);
  if (!after.ok()) return ErrorAnswer(500, after.error());
  if (!after->has_value()) return ErrorAnswer(404, "execution not found");
  if (!*stored && !IsRunning(**after)) return NotRunning(**after);
  return Asked(**after, call.times);
}

}  // namespace sc::router
