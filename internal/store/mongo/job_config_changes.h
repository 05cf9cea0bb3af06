// Reads of `job_configs` for a worker that follows changes while it runs: the jobs written since
// a time, by their `updatedAt`, and the ids of all jobs (to notice deletions, which leave no
// trace to read by time).
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context.
#pragma once

#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/job_configs.h"
#include "internal/store/model/job_config.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/job_config_store.h"

namespace sc::mongo {

class JobConfigChanges final : public store::JobConfigChanges {
 public:
  explicit JobConfigChanges(const Database& meta) : coll_(meta.collection(kJobConfigsCollection)) {}

  // Every job, enabled or not, whose `updatedAt` is at or after `since`, oldest write first. A
  // document that cannot be decoded is left out and named in `unreadable`, so that one bad
  // document never hides the jobs written after it.
  Result<model::JobConfigBatch> ChangedSince(const Context& ctx, absl::Time since) const override;
  // The ids of all jobs (documents whose `_id` is not an ObjectID are no jobs of ours).
  Result<std::vector<model::ObjectID>> AllIDs(const Context& ctx) const override;

 private:
  Collection coll_;
};

std::shared_ptr<JobConfigChanges> NewJobConfigChanges(const Database& meta);

}  // namespace sc::mongo
