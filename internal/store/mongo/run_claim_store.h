// Claims of due runs by the workers of a cluster: the collection `run_claims` of the meta
// database. The first worker to insert the claim of a job's due time runs it; the others find
// the claim taken and skip that run.
//
// A claim's `_id` is made of the job id and the due time in Unix milliseconds
// ("<job id>@<millis>"), so the collection's own unique `_id` index refuses a second claim of
// the same run on any server, whether or not other indexes exist.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/store/run_claims.h"

namespace sc::mongo {

class RunClaimStore final : public store::RunClaims {
 public:
  explicit RunClaimStore(const Database& meta) : coll_(meta.collection("run_claims")) {}

  // Inserts the claim: true when this call won the run, false when a claim of the same job and
  // due time exists already. Other failures are errors: the claim may or may not be stored.
  Result<bool> Claim(const Context& ctx, const model::RunClaim& claim) const override;
  // The claim of attempt `attempt` of `job`'s run due at `due` (millisecond precision), or none.
  Result<std::optional<model::RunClaim>> Get(const Context& ctx, const model::ObjectID& job,
                                             absl::Time due, int64_t attempt) const override;
  // Deletes up to `limit` claims due before `cutoff`; returns how many went.
  Result<int64_t> DeleteDueBefore(const Context& ctx, absl::Time cutoff, int64_t limit) const;
  // The claims of one job, oldest due time first.
  Result<std::vector<model::RunClaim>> ListForJob(const Context& ctx,
                                                  const model::ObjectID& job) const;

 private:
  Collection coll_;
};

std::shared_ptr<RunClaimStore> NewRunClaimStore(const Database& meta);

// The `_id` of the claim of attempt `attempt` of `job`'s run due at `due`: "<job>@<millis>" for
// a first attempt, "<job>@<millis>#<attempt>" for a retry.
std::string RunClaimKey(const model::ObjectID& job, absl::Time due, int64_t attempt = 1);

}  // namespace sc::mongo
