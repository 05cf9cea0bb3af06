// The road of a run that is recorded as an execution, the same for manual and scheduled runs:
// mask the secrets of the parameters into the record, insert the record, run the handler
// through the executor, flush the log, write the outcome into the record and the job's run
// state. What differs between the kinds of run is given as options (fixed per kind) and hooks
// (per run); control over runs (deadlines, retries of failed runs, stopping, progress, overlap)
// belongs here, so that both kinds get it at once.
//
// Read-only after construction: any number of runs may go at once on different threads. A run
// keeps what it uses alive through the shared pointers it was built with.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/executor/grouped_run_writes.h"
#include "internal/executor/live_record.h"
#include "internal/executor/overlap.h"
#include "internal/executor/run_limits.h"
#include "internal/executor/run_registry.h"
#include "internal/executor/service.h"
#include "internal/jobdef/handler.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/words.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::executor {

// The store writes of a run, in the order they happen.
enum class RunWrite { kCreate, kRunState, kResult };

struct RecordedRunOptions {
  // Recorded on the execution and handed to the handler; decides the summaries ("manual
  // execution failed", "scheduled execution succeeded", ...).
  model::TriggerKind trigger = model::TriggerKind::kManual;
  // Recorded on every execution: the heartbeat id of the instance that runs it; may be empty.
  std::string runner_id;
  // The start and finish times.
  std::function<absl::Time()> clock = [] { return absl::Now(); };
  // Where the full log file of a long log goes.
  std::string log_dir = jobdef::LogCollector::kLogDir;
  // The record's id is chosen before the insert (instead of by the store), so that an insert
  // sent again after a lost reply is known for the same record and a claim can name it.
  bool id_before_insert = false;
  // The writes after the run (its state and outcome) get a context of their own: a run that
  // happened is recorded even when the caller's context was cancelled meanwhile.
  bool detach_outcome = false;
  // Makes one store write of the run (`write`), for `job`: retries, serialisation with other
  // writes of the job. Null: one try. `ctx` is the context the write uses.
  std::function<Error(const Context& ctx, RunWrite what, const model::ObjectID& job,
                      const std::function<Error()>& write)>
      write;
  // Above zero: the record inserts, run-state writes and outcomes of runs that start or end at
  // the same moment share round trips, at most this many writes of a kind in each (and never
  // more than store::kMaxUpdateStatements); see GroupedRunWrites. Zero: one round trip each.
  size_t share_writes = 0;
  // Set when the global config's limits apply: a run takes a place among the runs going before
  // anything is written, and a job without a `timeout` gets the default one. A scheduled run
  // waits for a place (`wait_for_place`); a manual one is refused at once when there is none.
  std::shared_ptr<const RunLimits> limits;
  bool wait_for_place = false;
  // Where the process's runs going are registered while their handler runs, so that a stop
  // request in the records cancels them; null: runs cannot be stopped so.
  std::shared_ptr<RunRegistry> runs;
  // How a job's overlap policy judges the runs going (liveness of their runners, the wait of a
  // replace); its clock is this one's.
  OverlapOptions overlap;
  // How often a running run's record gets its log so far and its progress, when either changed
  // (see LiveRecord); zero: only with the outcome.
  absl::Duration live_every = kLiveEvery;
  static constexpr absl::Duration kLiveEvery = absl::Seconds(3);
  // Called with the finished record and the job before the outcome is written (the job's state,
  // then the record), under the context of those writes: what must exist before the outcome
  // does, its alert in the outbox, is written here. Null: nothing.
  std::function<void(const Context& ctx, const model::JobExecution& exec,
                     const model::JobConfig& job)>
      before_outcome;
};

// What one run tells its caller while it goes. Every hook may be null.
struct RunHooks {
  // Written with the job's run state: its following due time, moved forward only (the
  // scheduled runs'); none leaves it alone.
  std::optional<absl::Time> next_run_at;
  // Fills in what only the caller knows of the record (which attempt of a run it is), before it
  // is admitted.
  std::function<void(model::JobExecution&)> prepare;
  // Asked with the record before it is inserted (its id set when `id_before_insert`); false:
  // the run does not happen and nothing is written.
  std::function<bool(const model::JobExecution&)> admit;
  // The job's overlap policy kept the run from starting: `exec`, status "skipped" with the reason
  // as error, is about to be stored in its place.
  std::function<void(const model::JobExecution&)> skipped;
  // The record is stored and the handler is about to run.
  std::function<void(const model::JobExecution&)> started;
  // The outcome is in the record, which is about to be written.
  std::function<void(const model::JobExecution&)> finished;
  // Why the caller's context was cancelled, asked when the handler failed after it was: the
  // run's error then says so ("run stopped: the worker is shutting down") instead of the
  // handler's own. Null or an empty answer: the handler's error stands.
  std::function<std::string()> cancel_cause;
  // Handed, just before the handler runs, a call that makes the record's live write now (true
  // when something had changed and was written); valid until the handler returns. Lets a test
  // write at the moments it chooses instead of every `live_every`.
  std::function<void(const std::function<bool()>& flush)> live;
  // A write of `exec` failed (after what the write policy tried).
  std::function<void(RunWrite what, const model::JobExecution& exec, const Error& err)>
      write_failed;
};

// How a run went. A failed insert means nothing ran.
struct RunReport {
  bool admitted = false;
  // Why the run got no place among the runs going (the limits' most runs at once); nothing ran
  // and nothing was written.
  Error place_err;
  // Admitted, and kept from starting by the job's overlap policy: the record stored (or, with
  // `create_err`, meant to be) is the "skipped" one.
  bool skipped = false;
  model::JobExecution exec;  // as last written, or as it would have been inserted
  Error create_err;
  Error state_err;
  Error result_err;
  // The handler failed after the caller's context was cancelled (a stop, not the job's time
  // limit): a run that should not be tried again.
  bool stopped = false;
};

class RecordedRun {
 public:
  RecordedRun(std::shared_ptr<const Service> executor,
              std::shared_ptr<const store::JobExecutionStore> executions,
              std::shared_ptr<const store::JobRunStateWriter> jobs, RecordedRunOptions options);

  // Runs `job`'s handler with `params` (the unmasked parameters; the record keeps them masked)
  // under `ctx`, which also cancels the insert and, unless `detach_outcome`, the later writes.
  // A job with a `timeout` has its handler's context cancelled at that deadline, and a run that
  // reaches it fails with "run timed out after <timeout>" whatever the handler returned; a
  // stored timeout that cannot be read fails the run without calling the handler. A run stopped
  // through `runs` fails with "run stopped by <account>", whatever the handler returned.
  // Before the insert, a job whose `overlap` is forbid or replace has the runs of it going judged
  // (see ApplyOverlap): a run kept from starting is stored as a "skipped" execution whose error
  // says why, with nothing run and the job's run state left as it was.
  // A failed run-state write leaves the job's previous state; the outcome is written after it
  // all the same. An exception escaping the handler passes through and leaves the record
  // "running".
  RunReport Run(const Context& ctx, const model::JobConfig& job, const std::string& params,
                const RunHooks& hooks = {}) const;

 private:
  // The handler's run under the job's time limit; the error the record shows.
  // `stopped` is set when the run ended on a stop: the caller's cancellation or a stop request.
  Error Execute(const Context& ctx, const model::JobConfig& job, const model::ObjectID& execution,
                jobdef::ExecuteRequest request, const RunHooks& hooks, bool& stopped) const;
  // Stores `report`'s record as skipped for `why`.
  void Skip(const Context& ctx, const model::JobConfig& job, const std::string& why,
            const RunHooks& hooks, RunReport& report) const;
  Error Write(const Context& ctx, RunWrite what, const model::ObjectID& job,
              const std::function<Error()>& write) const;
  // The store writes themselves, shared with other runs' when `share_writes` says so.
  Error Create(const Context& ctx, model::JobExecution& exec) const;
  Error UpdateRunState(const Context& ctx, const store::RunStateChange& change) const;
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const;

  std::shared_ptr<const Service> executor_;
  std::shared_ptr<const store::JobExecutionStore> executions_;
  std::shared_ptr<const store::JobRunStateWriter> jobs_;
  const RecordedRunOptions options_;
  std::unique_ptr<const GroupedRunWrites> grouped_;  // null: each write alone
};

}  // namespace sc::executor
