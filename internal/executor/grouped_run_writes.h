// The writes of a run's road that runs starting or ending at the same moment share: the inserts
// of their records, their jobs' run states and their outcomes, each kind a WriteGroup of its own
// over the stores' batch writes. Each write answers exactly what the store's single write would
// have (the stores' batch writes promise it), so that retries and error reports stay per run.
//
// A write under a context that is done or has a deadline of its own goes alone, under that
// context, as it always did; the others share a round trip bounded by the store's own deadline.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "internal/executor/write_group.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "internal/store/model/job_execution.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::executor {

class GroupedRunWrites {
 public:
  // At most `cap` writes of a kind per round trip (and never more than
  // store::kMaxUpdateStatements).
  GroupedRunWrites(std::shared_ptr<const store::JobExecutionStore> executions,
                   std::shared_ptr<const store::JobRunStateWriter> jobs, size_t cap);

  Error Create(const Context& ctx, model::JobExecution& exec) const;
  Error UpdateRunState(const Context& ctx, store::RunStateChange change) const;
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) const;

  // Round trips so far, per kind (benchmarks, tests).
  WriteGroup<model::JobExecution>::Counts creates() const { return creates_.counts(); }
  WriteGroup<store::RunStateChange>::Counts run_states() const { return states_.counts(); }
  WriteGroup<const model::JobExecution>::Counts results() const { return results_.counts(); }

 private:
  const std::shared_ptr<const store::JobExecutionStore> executions_;
  // Held by the round trip of the run states and that of the outcomes, which take turns: the
  // released stand-in database never answers once the update statements in flight on one
  // database reach 100, and each carries up to store::kMaxUpdateStatements.
  const std::unique_ptr<std::mutex> update_turn_ = std::make_unique<std::mutex>();
  const std::shared_ptr<const store::JobRunStateWriter> jobs_;
  const WriteGroup<model::JobExecution> creates_;
  const WriteGroup<store::RunStateChange> states_;
  const WriteGroup<const model::JobExecution> results_;
};

}  // namespace sc::executor
