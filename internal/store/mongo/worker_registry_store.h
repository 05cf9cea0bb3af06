// The heartbeats of the running worker and api instances: the collection `worker_registry` of
// the meta database, one document per instance: per start of a program, so that a program
// started again under the same configured name is a new instance and its previous life's
// document goes stale.
//
// An instance writes its heartbeat every few seconds; an instance whose heartbeat is older than
// the bound it declared (`staleAfter`) has stopped, and the runs it recorded as its own and left
// "running" were cut off. A live worker marks those failed, then marks the instance swept so
// that it is not looked at again; a heartbeat that comes back clears the mark.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/instances.h"
#include "internal/store/model/instance.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::mongo {

// One instance's document.
using RunnerRecord = model::InstanceRecord;

class WorkerRegistryStore final : public store::InstanceLister {
 public:
  explicit WorkerRegistryStore(const Database& meta) : coll_(meta.collection("worker_registry")) {}

  // Writes the instance's heartbeat, stamped with the database server's clock, creating its
  // document on the first beat, and clears the swept mark; returns the server's time of the
  // beat. Every other member comes from `record`; its HeartbeatAt is not used.
  Result<absl::Time> Beat(const Context& ctx, const RunnerRecord& record) const;
  // Writes the record as it is, HeartbeatAt included, creating its document when missing; clears
  // the swept mark.
  Error Put(const Context& ctx, const RunnerRecord& record) const;
  // The instances not marked swept, live and stopped alike.
  Result<std::vector<RunnerRecord>> ListUnswept(const Context& ctx) const;
  // Marks the instance swept, unless its heartbeat moved on from `heartbeat_at` meanwhile;
  // returns whether it was marked.
  Result<bool> MarkSwept(const Context& ctx, const std::string& id, absl::Time heartbeat_at) const;
  // Deletes up to `limit` swept instances whose last heartbeat is before `cutoff`; returns how
  // many went.
  Result<int64_t> DeleteSweptBefore(const Context& ctx, absl::Time cutoff, int64_t limit) const;
  // Every instance's document.
  Result<std::vector<RunnerRecord>> ListInstances(const Context& ctx) const override;
  // The instance's document, or none.
  Result<std::optional<RunnerRecord>> Get(const Context& ctx, const std::string& id) const;

 private:
  Collection coll_;
};

std::shared_ptr<WorkerRegistryStore> NewWorkerRegistryStore(const Database& meta);

Result<RunnerRecord> DecodeRunnerRecord(const bson_t& doc);

}  // namespace sc::mongo
