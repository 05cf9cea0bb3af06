// The runs a process has going, by execution id, each with the cancellation of its handler: a
// stop asked for in the records (by any api of the cluster) reaches the run through here. Every
// process polls for the requests about its runs (`PollStops`), about once a second, with one
// query for all of them.
//
// Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/store/job_executions.h"
#include "internal/store/model/object_id.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::executor {

class RunRegistry {
 public:
  // How often the programs poll for stop requests.
  static constexpr absl::Duration kPollEvery = absl::Seconds(1);

  // One run's place in the registry, given up when it is destroyed.
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    // The account whose request stopped the run; empty while none did.
    std::string StoppedBy() const;

   private:
    friend class RunRegistry;
    struct Run;
    Entry(RunRegistry* registry, model::ObjectID id, std::shared_ptr<Run> run);
    RunRegistry* registry_;
    model::ObjectID id_;
    std::shared_ptr<Run> run_;
  };

  RunRegistry() = default;
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // Registers the run of execution `id`, which `cancel` cuts short, until the entry goes. The
  // registry must outlive the entry.
  [[nodiscard]] std::unique_ptr<Entry> Add(const model::ObjectID& id, Context::CancelFunc cancel);
  // The executions of the runs going.
  std::vector<model::ObjectID> Running() const;
  // Cancels the run of `id` in the name of `by`; false when no such run goes here or it was
  // stopped before.
  bool Stop(const model::ObjectID& id, const std::string& by);
  // Reads the stop requests among the runs going, in one query (none while nothing runs), and
  // stops those runs; returns how many it stopped.
  Result<int> PollStops(const Context& ctx, const store::JobExecutionStore& executions);

 private:
  void Remove(const model::ObjectID& id);

  mutable std::mutex mu_;
  std::map<model::ObjectID, std::shared_ptr<Entry::Run>> runs_;  // guarded by mu_
};

}  // namespace sc::executor
