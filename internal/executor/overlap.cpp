/*
 * Decides whether a new run may start beside the job's runs already going, answering with an empty
 * string or the reason it may not. The runs are read afresh from the store at each look, and those
 * of stopped runners are dropped. When the runs cannot be read, the answer is a refusal, so an
 * unreadable store never lets a second run through.
 */
#include "internal/executor/overlap.h"

#include <algorithm>
#include <set>
#include <vector>

#include "absl/strings/str_cat.h"
#include "pkg/timeutil/duration.h"

namespace sc::executor {
namespace {

std::string Unreadable(const Error& err) {
  return "run skipped: the runs going could not be read: " + err.message();
}

}  // namespace

Result<std::vector<model::JobExecution>> LiveRuns(const Context& ctx, const model::JobConfig& job,
                                                  const store::JobExecutionStore& executions,
                                                  const OverlapOptions& options) {
  auto going = executions.RunningOf(ctx, job.id);
  if (!going.ok()) return going.error();
  std::vector<model::JobExecution> live;
  for (model::JobExecution& e : *going) {
    if (options.runner_gone) {
      Result<bool> gone = options.runner_gone(ctx, e.runner_id);
      if (gone.ok() && *gone) continue;
    }
    live.push_back(std::move(e));
  }
  // Sorted so that the front is the run going longest, which is the one a refusal names.
  std::sort(live.begin(), live.end(),
            [](const model::JobExecution& a, const model::JobExecution& b) {
              return a.started_at < b.started_at;
            });
  return live;
}

std::string ApplyOverlap(const Context& ctx, const model::JobConfig& job,
                         model::OverlapPolicy policy, const store::JobExecutionStore& executions,
                         const OverlapOptions& options) {
  if (policy == model::OverlapPolicy::kAllow) return "";
  auto live = LiveRuns(ctx, job, executions, options);
  if (!live.ok()) return Unreadable(live.error());
  if (live->empty()) return "";
  if (policy == model::OverlapPolicy::kForbid) {
    return absl::StrCat("run skipped: run ", live->front().id.Hex(), " of this job is still going");
  }

  // Replace: every run going is asked to stop (a request that stands already is kept), and the
  // new run waits, bounded, until none of them is going any more.
  std::set<model::ObjectID> stopping;
  for (const model::JobExecution& e : *live) {
    stopping.insert(e.id);
    // If a request fails, the new run is refused at once, while the runs already asked stay asked.
    auto asked = executions.RequestStop(ctx, e.id, kReplacingRun, options.clock());
    if (!asked.ok()) return Unreadable(asked.error());
  }
  // Measured on the real clock, not `options.clock`, which only stamps the stop requests.
  const absl::Time deadline = absl::Now() + options.replace_wait;
  model::ObjectID waiting_for = live->front().id;
  for (;;) {
    // The deadline is checked before each sleep, so a zero wait gives up without looking again.
    // With the defaults of 30 s and 250 ms there are at most about 120 looks. A true answer from
    // the sleep ends the wait with the same text.
    if (absl::Now() >= deadline || ctx.SleepFor(options.replace_poll)) {
      return absl::StrCat("run skipped: run ", waiting_for.Hex(),
                          " of this job did not stop within ",
                          timeutil::FormatDuration(options.replace_wait));
    }
    auto now_live = LiveRuns(ctx, job, executions, options);
    if (!now_live.ok()) return Unreadable(now_live.error());
    // Runs started meanwhile by others are theirs to judge; only those stopped here are awaited.
    auto still =
        std::find_if(now_live->begin(), now_live->end(),
                     [&](const model::JobExecution& e) { return stopping.contains(e.id); });
    // If A and B were asked to stop and C started since, the new run may start once A and B have
    // ended, even though C is going.
    if (still == now_live->end()) return "";
    waiting_for = still->id;
  }
}

}  // namespace sc::executor
