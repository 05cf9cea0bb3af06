/*
 * Takes one run from its place among the runs going to its stored outcome, collecting what
 * happened in a report. The steps up to the insert can each end the run early, and the handler
 * runs only once the record is stored. From then on failed writes are reported but do not stop the
 * later steps. While the handler runs, a ticker thread writes the live log and progress; it has
 * ended before the outcome is put together.
 */
#include "internal/executor/recorded_run.h"

#include <memory>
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
      options_(std::move(options)) {
  // Built in the body from the members, since the parameters have been moved from by then. The
  // group shares the two stores with this object.
  if (options_.share_writes > 0) {
    grouped_ = std::make_unique<const GroupedRunWrites>(executions_, jobs_, options_.share_writes);
  }
}

Error RecordedRun::Create(const Context& ctx, model::JobExecution& exec) const {
  return grouped_ ? grouped_->Create(ctx, exec) : executions_->Create(ctx, exec);
}

Error RecordedRun::UpdateRunState(const Context& ctx, const store::RunStateChange& change) const {
  if (grouped_) return grouped_->UpdateRunState(ctx, change);
  return jobs_->UpdateRunState(ctx, change.id, change.status, change.last_run_at,
                               change.next_run_at);
}

Error RecordedRun::UpdateResult(const Context& ctx, const model::JobExecution& exec) const {
  return grouped_ ? grouped_->UpdateResult(ctx, exec) : executions_->UpdateResult(ctx, exec);
}

// The policy may call `write` more than once, so the callbacks passed here must be repeatable;
// they capture the record by reference and consume nothing.
Error RecordedRun::Write(const Context& ctx, RunWrite what, const model::ObjectID& job,
                         const std::function<Error()>& write) const {
  return options_.write ? options_.write(ctx, what, job, write) : write();
}

// The causes of an ending are judged in a fixed order: a stop request, then the time limit, then
// the caller's cancellation, then the handler's own error. A run that was both stopped and past
// its deadline is therefore reported as stopped.
Error RecordedRun::Execute(const Context& ctx, const model::JobConfig& job,
                           const model::ObjectID& execution, jobdef::ExecuteRequest request,
                           const RunHooks& hooks, bool& stopped) const {
  Result<std::optional<absl::Duration>> limit = model::RunTimeout(job.timeout);
  // Returned before the handler is called, so a job with an unreadable setting fails with that
  // error as its recorded outcome.
  if (!limit.ok()) return limit.error();
  if (Result<model::OverlapPolicy> overlap = model::RunOverlap(job.overlap); !overlap.ok()) {
    return overlap.error();
  }
  std::string from;
  if (!*limit && options_.limits) {
    *limit = options_.limits->Get().default_timeout;
    from = " (the global config's defaultTimeoutSeconds)";
  }
  // Without a limit the context is still made cancellable, because the registry needs a cancel
  // function to stop the run with.
  auto [run_ctx, cancel] = *limit ? Context::WithTimeout(ctx, **limit) : Context::WithCancel(ctx);
  std::unique_ptr<RunRegistry::Entry> entry;
  if (options_.runs) entry = options_.runs->Add(execution, cancel);
  Error err = executor_->Execute(run_ctx, job.handler_key, std::move(request));
  // Read while the entry still exists, as the reset below destroys it.
  const std::string stopped_by = entry ? entry->StoppedBy() : std::string();
  entry.reset();
  // Only the deadline and a stop cancel the run's own context without cancelling the caller's.
  const bool timed_out = stopped_by.empty() && *limit && run_ctx.Done() && !ctx.Done();
  // Called only after `timed_out` has been worked out: cancelling makes `run_ctx` done, so a run
  // that ended well within its limit would otherwise look timed out.
  cancel();
  if (!stopped_by.empty()) {
    // A run someone stopped is not tried again.
    stopped = true;
    return Error::New("run stopped by " + stopped_by);
  }
  if (timed_out) {
    return Error::New("run timed out after " + timeutil::FormatDuration(**limit) + from);
  }
  // A handler that succeeds although the caller's context was cancelled does not count as stopped,
  // and its success stands.
  stopped = err && ctx.Done();
  if (stopped && hooks.cancel_cause) {
    if (std::string cause = hooks.cancel_cause(); !cause.empty()) return Error::New(cause);
  }
  return err;
}

// Makes one write, the insert, in place of the one a started run would have made. The finish
// equals the start, so the record shows a run of no length, and the reason serves as both error
// and log.
void RecordedRun::Skip(const Context& ctx, const model::JobConfig& job, const std::string& why,
                       const RunHooks& hooks, RunReport& report) const {
  model::JobExecution& exec = report.exec;
  report.skipped = true;
  exec.status = model::Word(model::RunStatus::kSkipped);
  exec.finished_at = exec.started_at;
  exec.result_summary = model::SkippedSummary(options_.trigger);
  exec.error_message = why;
  exec.log_text = why;
  if (hooks.skipped) hooks.skipped(exec);
  report.create_err = Write(ctx, RunWrite::kCreate, job.id, [&] { return Create(ctx, exec); });
  if (report.create_err && hooks.write_failed) {
    hooks.write_failed(RunWrite::kCreate, exec, report.create_err);
  }
}

RunReport RecordedRun::Run(const Context& ctx, const model::JobConfig& job,
                           const std::string& params, const RunHooks& hooks) const {
  RunReport report;
  model::JobExecution& exec = report.exec;
  // A run that waited for its place starts when it got it.
  RunLimits::Place place;
  // The place is held in a local of this method, so it spans the outcome writes as well as the
  // handler. When none is had, the report goes back with `admitted` false and the record still
  // blank.
  if (options_.limits) {
    Result<RunLimits::Place> taken = options_.limits->Take(ctx, options_.wait_for_place);
    if (!taken.ok()) {
      report.place_err = taken.error();
      return report;
    }
    place = std::move(*taken);
  }
  const absl::Time start = options_.clock();
  exec.job_config_id = job.id;
  exec.trigger_type = model::Word(options_.trigger);
  exec.status = model::Word(model::RunStatus::kRunning);
  // The record is shown to people: secret parameter values never reach it.
  exec.params_snapshot = jobdef::MaskSecrets(params);
  exec.started_at = start;
  exec.created_at = start;
  exec.runner_id = options_.runner_id;
  if (options_.id_before_insert) exec.id = model::ObjectID::New();
  // Comes after the fields above are set and before admission, so the hook can override them and
  // `admit` sees the final record.
  if (hooks.prepare) hooks.prepare(exec);

  if (hooks.admit && !hooks.admit(exec)) return report;
  report.admitted = true;
  // An unreadable policy fails the run in Execute, as an unreadable timeout does.
  if (Result<model::OverlapPolicy> policy = model::RunOverlap(job.overlap); policy.ok()) {
    // A copy, because the options are const and shared by runs on other threads.
    OverlapOptions overlap = options_.overlap;
    overlap.clock = options_.clock;
    if (std::string why = ApplyOverlap(ctx, job, *policy, *executions_, overlap); !why.empty()) {
      Skip(ctx, job, why, hooks, report);
      return report;
    }
  }
  // The insert must succeed before the handler starts; on failure the report carries the error and
  // nothing has run.
  report.create_err = Write(ctx, RunWrite::kCreate, job.id, [&] { return Create(ctx, exec); });
  if (report.create_err) {
    if (hooks.write_failed) hooks.write_failed(RunWrite::kCreate, exec, report.create_err);
    return report;
  }
  if (hooks.started) hooks.started(exec);

  // Taken after the insert, because without `id_before_insert` the store chooses the id during it.
  const std::string execution_id = exec.id.Hex();
  std::shared_ptr<jobdef::LogCollector> collector = jobdef::NewLogCollector();
  jobdef::ExecuteRequest request;
  request.execution_id = execution_id;
  request.job_id = job.id.Hex();
  request.trigger_type = model::Word(options_.trigger);
  request.params = params;
  request.log_collector = collector;
  // The board and the collector are shared with the request, which is moved away below; the copies
  // kept here let the outcome be read once the handler has returned.
  auto board = std::make_shared<jobdef::RunBoard>();
  request.reporter = board;
  LiveRecord live(executions_, exec, collector, board, options_.clock);
  Error run_err;
  {
    // This block's end destroys the ticker, which waits for a live write under way. No live write
    // can then land after the outcome and put a shorter log over it. The ticker is declared after
    // `live`, so it is also gone first when an exception passes through.
    std::optional<LiveTicker> ticker;
    if (options_.live_every > absl::ZeroDuration()) {
      ticker.emplace(options_.live_every, [&live, &ctx] { live.Flush(ctx); });
    }
    if (hooks.live) hooks.live([&live, &ctx] { return live.Flush(ctx); });
    run_err = Execute(ctx, job, exec.id, std::move(request), hooks, report.stopped);
  }

  const absl::Time finish = options_.clock();
  jobdef::RecordOutcome(exec, options_.trigger, finish, run_err,
                        collector->Flush(execution_id, options_.log_dir));
  // Computed with the finish time, so the rate covers the whole run: 600 items in 120 seconds are
  // stored as 5 per second.
  exec.progress = live.Progress(finish);
  exec.result = live.Result();
  if (hooks.finished) hooks.finished(exec);

  const Context detached;
  // With `detach_outcome`, a shutdown that cancels `ctx` during the handler leaves these writes
  // free to go ahead. `detached` is a named local because `outcome` only refers to it.
  const Context& outcome = options_.detach_outcome ? detached : ctx;
  if (options_.before_outcome) options_.before_outcome(outcome, exec, job);
  // The job's run state comes first, so that a job's record is never newer than its state.
  report.state_err = Write(outcome, RunWrite::kRunState, job.id, [&] {
    return UpdateRunState(outcome, {job.id, exec.status, finish, hooks.next_run_at});
  });
  if (report.state_err && hooks.write_failed) {
    hooks.write_failed(RunWrite::kRunState, exec, report.state_err);
  }
  // Tried even when the run-state write failed, so the record does not stay "running" because of
  // the job's state.
  report.result_err =
      Write(outcome, RunWrite::kResult, job.id, [&] { return UpdateResult(outcome, exec); });
  if (report.result_err && hooks.write_failed) {
    hooks.write_failed(RunWrite::kResult, exec, report.result_err);
  }
  return report;
}

}  // namespace sc::executor
