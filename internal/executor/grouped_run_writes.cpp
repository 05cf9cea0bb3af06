/*
 * Sends a run's write either straight to its store or into the group for its kind, which hands
 * several callers' writes to one batch call. The choice is made per call from the caller's
 * context. A batch runs under a background context because it serves several callers, and one
 * caller's cancellation must not end the others' writes.
 */
#include "internal/executor/grouped_run_writes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/store/write_batches.h"

namespace sc::executor {
namespace {

// Whether a write under `ctx` can share a round trip bounded by the store's deadline alone.
bool Shareable(const Context& ctx) { return !ctx.Done() && !ctx.Deadline(); }

}  // namespace

// The initializers read the members, not the moved-from parameters, which works because the header
// declares the stores and the mutex before the groups. That order also destroys the groups before
// the mutex that two of their callbacks point to.
GroupedRunWrites::GroupedRunWrites(std::shared_ptr<const store::JobExecutionStore> executions,
                                   std::shared_ptr<const store::JobRunStateWriter> jobs, size_t cap)
    : executions_(std::move(executions)),
      jobs_(std::move(jobs)),
      creates_(std::min(cap, store::kMaxUpdateStatements),
               [s = executions_](const std::vector<model::JobExecution*>& execs) {
                 return s->CreateMany(Context::Background(), execs);
               }),
      states_(std::min(cap, store::kMaxUpdateStatements),
              [s = jobs_,
               turn = update_turn_.get()](const std::vector<store::RunStateChange*>& changes) {
                std::vector<store::RunStateChange> list;
                list.reserve(changes.size());
                // Copied before the lock is taken, so that outcome batches wait only for the round
                // trip.
                for (const store::RunStateChange* c : changes) list.push_back(*c);
                std::lock_guard<std::mutex> lock(*turn);
                return s->UpdateRunStates(Context::Background(), list);
              }),
      results_(std::min(cap, store::kMaxUpdateStatements),
               [s = executions_,
                turn = update_turn_.get()](const std::vector<const model::JobExecution*>& execs) {
                 std::lock_guard<std::mutex> lock(*turn);
                 return s->UpdateResults(Context::Background(), execs);
               }) {}

Error GroupedRunWrites::Create(const Context& ctx, model::JobExecution& exec) const {
  if (!Shareable(ctx)) return executions_->Create(ctx, exec);
  return creates_.Write(exec);
}

// `change` is taken by value because the group is over non-const items, and this frame's copy
// gives it one.
Error GroupedRunWrites::UpdateRunState(const Context& ctx, store::RunStateChange change) const {
  if (!Shareable(ctx)) {
    return jobs_->UpdateRunState(ctx, change.id, change.status, change.last_run_at,
                                 change.next_run_at);
  }
  return states_.Write(change);
}

Error GroupedRunWrites::UpdateResult(const Context& ctx, const model::JobExecution& exec) const {
  if (!Shareable(ctx)) return executions_->UpdateResult(ctx, exec);
  return results_.Write(exec);
}

}  // namespace sc::executor
