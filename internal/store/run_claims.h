// The narrow interface over the collection `run_claims`: the claims of due runs among the workers
// of a cluster, as the scheduling service makes and reads them.
//
// Implementations (mongo::RunClaimStore, the tests' fakes) are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "internal/store/model/run_claim.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

class RunClaims {
 public:
  virtual ~RunClaims() = default;
  // Inserts the claim: true when this call won the run; false when a claim of the same job, due
  // time and attempt is stored already (which may be this worker's own, from an attempt whose reply
  // was lost). An error leaves it open whether the claim was stored.
  virtual Result<bool> Claim(const Context& ctx, const model::RunClaim& claim) const = 0;
  // The claim of attempt `attempt` (1: the first) of `job`'s run due at `due` (millisecond
  // precision), or none.
  virtual Result<std::optional<model::RunClaim>> Get(const Context& ctx, const model::ObjectID& job,
                                                     absl::Time due, int64_t attempt) const = 0;
};

}  // namespace sc::store
