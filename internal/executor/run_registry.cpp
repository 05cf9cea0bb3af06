/*
 * Keeps a map from execution id to a shared record holding a run's cancel function and the name of
 * whoever stopped it. Add puts a record in and returns an entry whose destructor takes it out;
 * PollStops asks the store about the ids in the map and passes each answer to Stop. One mutex
 * guards the map and the names, and it is released before the store query and before a
 * cancellation.
 */
#include "internal/executor/run_registry.h"

#include <utility>

namespace sc::executor {

struct RunRegistry::Entry::Run {
  Context::CancelFunc cancel;
  std::string stopped_by;  // guarded by the registry's mu_
};

RunRegistry::Entry::Entry(RunRegistry* registry, model::ObjectID id, std::shared_ptr<Run> run)
    : registry_(registry), id_(id), run_(std::move(run)) {}

RunRegistry::Entry::~Entry() { registry_->Remove(id_); }

std::string RunRegistry::Entry::StoppedBy() const {
  std::lock_guard<std::mutex> lock(registry_->mu_);
  return run_->stopped_by;
}

std::unique_ptr<RunRegistry::Entry> RunRegistry::Add(const model::ObjectID& id,
                                                     Context::CancelFunc cancel) {
  auto run = std::make_shared<Entry::Run>();
  run->cancel = std::move(cancel);
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs_[id] = run;
  }
  return std::unique_ptr<Entry>(new Entry(this, id, std::move(run)));
}

void RunRegistry::Remove(const model::ObjectID& id) {
  std::lock_guard<std::mutex> lock(mu_);
  runs_.erase(id);
}

std::vector<model::ObjectID> RunRegistry::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<model::ObjectID> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, run] : runs_) ids.push_back(id);
  return ids;
}

bool RunRegistry::Stop(const model::ObjectID& id, const std::string& by) {
  Context::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = runs_.find(id);
    // A non-empty name doubles as the mark of a stopped run, so a second request neither replaces
    // the name nor cancels again.
    if (it == runs_.end() || !it->second->stopped_by.empty()) return false;
    // Someone must be named: the run's error says who stopped it.
    it->second->stopped_by = by.empty() ? "an unnamed account" : by;
    cancel = it->second->cancel;
  }
  // Outside the lock: a cancellation may run callbacks of its own.
  if (cancel) cancel();
  return true;
}

Result<int> RunRegistry::PollStops(const Context& ctx, const store::JobExecutionStore& executions) {
  const std::vector<model::ObjectID> ids = Running();
  if (ids.empty()) return 0;
  auto asked = executions.StopRequested(ctx, ids);
  if (!asked.ok()) return asked.error();
  int stopped = 0;
  for (const model::JobExecution& e : *asked) {
    // A run may end after its id was listed; Stop then returns false, so three requests with one
    // run gone count as 2.
    if (Stop(e.id, e.stop_requested_by)) ++stopped;
  }
  return stopped;
}

}  // namespace sc::executor
