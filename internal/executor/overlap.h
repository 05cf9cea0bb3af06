// A job's overlap policy, applied before one of its runs starts: the runs of the job going
// anywhere in the cluster are judged from the records (a "running" execution whose runner is
// alive), and the policy decides whether the new run starts. Two runs that start at the same
// moment on two members may both see none going: the policy guards against a run going on, not
// against a race of starts (the claims of a cluster's due times already keep those apart).
//
// Stateless; safe for concurrent use when the store and the liveness check are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/job_executions.h"
#include "internal/store/model/job_config.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::executor {

// Whether the instance with this runner id has stopped; a run of a stopped instance is not
// going, whatever its record says.
using RunnerGone = std::function<Result<bool>(const Context& ctx, const std::string& runner)>;

struct OverlapOptions {
  // Null: every runner counts as alive.
  RunnerGone runner_gone;
  // How long `replace` waits for the runs it asked to stop to end, and how often it looks.
  absl::Duration replace_wait = absl::Seconds(30);
  absl::Duration replace_poll = absl::Milliseconds(250);
  // The time of a stop request.
  std::function<absl::Time()> clock = [] { return absl::Now(); };
};

// Who the runs that `replace` stops are stopped by, as their error names it.
inline constexpr char kReplacingRun[] = "a newer run of this job (overlap: replace)";

// The runs of `job` going on a live runner, oldest first: the runs the policies judge. A failed
// liveness check counts the runner as alive: a run that may be going is not taken for ended.
Result<std::vector<model::JobExecution>> LiveRuns(const Context& ctx, const model::JobConfig& job,
                                                  const store::JobExecutionStore& executions,
                                                  const OverlapOptions& options);

// Empty when a new run of `job` may start under its policy `policy`; otherwise why not, as the
// skipped record says: "run skipped: run <id> of this job is still going" (forbid), "run
// skipped: run <id> of this job did not stop within <wait>" (replace), or "run skipped: the runs
// going could not be read: <cause>". Allow reads nothing; the others read the job's runs going
// once (replace: and again until they have ended).
std::string ApplyOverlap(const Context& ctx, const model::JobConfig& job,
                         model::OverlapPolicy policy, const store::JobExecutionStore& executions,
                         const OverlapOptions& options);

}  // namespace sc::executor
