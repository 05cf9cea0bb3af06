#include "internal/executor/recorded_run.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/jobdef/outcome.h"
#include "internal/jobdef/secrets.h"
#include "pkg/timeutil/duration.h"

namespace sc::executor {

RecordedRun::RecordedRun(std::shared_ptr<const Service> executor,
                         std::shared_ptr<const store::JobExecutionStore> executions,
                         std::shared_ptr<const store::JobRunStateWriter> jobs,
                         RecordedRunOptions options)
    : executor_(std::move(executor)),
      executions_(std::move(executions)),
      jobs_(std::move(jobs)),
      options_(std::move(options)) {}

Error RecordedRun::Write(const Context& ctx, RunWrite what, const model::ObjectID& job,
                         const std::function<Error()>& write) const {
  return options_.write ? options_.write(ctx, what, job, write) : write();
}

Error RecordedRun::Execute(const Context& ctx, const model::JobConfig& job,
                           jobdef::ExecuteRequest request, const RunHooks& hooks) const {
  Result<std::optional<absl::Duration>> limit = model::RunTimeout(job.Timeout);
  if (!limit.ok()) return limit.error();
  auto [run_ctx, cancel] = *limit ? Context::WithTimeout(ctx, **limit) : Context::WithCancel(ctx);
  Error err = executor_->Execute(run_ctx, job.HandlerKey, std::move(request));
  // Only the deadline cancels the run's own context without cancelling the caller's.
  const bool timed_out = *limit && run_ctx.Done() && !ctx.Done();
  cancel();
  if (timed_out) return Error::New("run timed out after " + timeutil::FormatDuration(**limit));
  if (err && ctx.Done() && hooks.cancel_cause) {
    if (std::string cause = hooks.cancel_cause(); !cause.empty()) return Error::New(cause);
  }
  return err;
}

RunReport RecordedRun::Run(const Context& ctx, const model::JobConfig& job,
                           const std::string& params, const RunHooks& hooks) const {
  RunReport report;
  model::JobExecution& exec = report.exec;
  const absl::Time start = options_.clock();
  exec.JobConfigID = job.ID;
  exec.TriggerType = model::Word(options_.trigger);
  exec.Status = model::Word(model::RunStatus::kRunning);
  // The record is shown to people: secret parameter values never reach it.
  exec.ParamsSnapshot = jobdef::MaskSecrets(params);
  exec.StartedAt = start;
  exec.CreatedAt = start;
  exec.RunnerID = options_.runner_id;
  if (options_.id_before_insert) exec.ID = model::ObjectID::New();

  if (hooks.admit && !hooks.admit(exec)) return report;
  report.admitted = true;
  report.create_err =
      Write(ctx, RunWrite::kCreate, job.ID, [&] { return executions_->Create(ctx, exec); });
  if (report.create_err) {
    if (hooks.write_failed) hooks.write_failed(RunWrite::kCreate, exec, report.create_err);
    return report;
  }
  if (hooks.started) hooks.started(exec);

  const std::string execution_id = exec.ID.Hex();
  std::shared_ptr<jobdef::LogCollector> collector = jobdef::NewLogCollector();
  jobdef::ExecuteRequest request;
  request.ExecutionID = execution_id;
  request.JobID = job.ID.Hex();
  request.TriggerType = model::Word(options_.trigger);
  request.Params = params;
  request.LogCollector = collector;
  const Error run_err = Execute(ctx, job, std::move(request), hooks);

  const absl::Time finish = options_.clock();
  jobdef::RecordOutcome(exec, options_.trigger, finish, run_err,
                        collector->Flush(execution_id, options_.log_dir));
  if (hooks.finished) hooks.finished(exec);

  const Context detached;
  const Context& outcome = options_.detach_outcome ? detached : ctx;
  // The job's run state comes first, so that a job's record is never newer than its state.
  report.state_err = Write(outcome, RunWrite::kRunState, job.ID, [&] {
    return jobs_->UpdateRunState(outcome, job.ID, exec.Status, finish);
  });
  if (report.state_err && hooks.write_failed) {
    hooks.write_failed(RunWrite::kRunState, exec, report.state_err);
  }
  report.result_err = Write(outcome, RunWrite::kResult, job.ID,
                            [&] { return executions_->UpdateResult(outcome, exec); });
  if (report.result_err && hooks.write_failed) {
    hooks.write_failed(RunWrite::kResult, exec, report.result_err);
  }
  return report;
}

}  // namespace sc::executor
