// The narrow interface over the audit trail, `audit_log`: one insert per event, chained by hash,
// read in pages newest first, checked from the oldest kept entry on and pruned by age.
//
// Implementations (mongo::AuditStore) are safe for concurrent use, also by several processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/audit_entry.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

// A page of the trail: every filter left empty matches everything.
struct AuditQuery {
  std::string account;
  std::string action;
  std::string collection;
  std::string record_id;
  std::optional<absl::Time> from;  // at or after
  std::optional<absl::Time> to;    // before
  // Entries below this seq only: the `next` of the page before.
  std::optional<int64_t> before_seq;
  int64_t limit = 50;
};

struct AuditPage {
  std::vector<model::AuditEntry> items;  // newest (highest seq) first
  int64_t total = 0;                     // the entries the filters match, on every page
  int64_t next = 0;                      // `before_seq` of the next page; 0 on the last
};

// What a check of the chain found.
struct AuditCheck {
  bool intact = true;
  // The seqs checked, from the oldest kept entry (whose `prevHash` is taken as given: the
  // entries before it may have been pruned) to the newest; 0 and 0 for an empty trail.
  int64_t from_seq = 0;
  int64_t to_seq = 0;
  int64_t checked = 0;
  // When broken: the first seq that does not hold, and why.
  int64_t broken_at = 0;
  std::string problem;
};

class AuditWriter {
 public:
  virtual ~AuditWriter() = default;
  // Appends `entry` at the end of the trail: fills in its id, seq, prevHash and hash (its time
  // is the caller's). Writers in several processes at once still make one chain.
  virtual Error Append(const Context& ctx, model::AuditEntry& entry) const = 0;
};

class AuditTrail : public virtual AuditWriter {
 public:
  virtual Result<AuditPage> Page(const Context& ctx, const AuditQuery& query) const = 0;
  // Walks the whole trail in seq order.
  virtual Result<AuditCheck> Verify(const Context& ctx) const = 0;
  // Deletes up to `limit` of the oldest entries from before `cutoff`, never the newest entry
  // (the next one chains to it); returns how many went.
  virtual Result<int64_t> DeleteBefore(const Context& ctx, absl::Time cutoff,
                                       int64_t limit) const = 0;
};

}  // namespace sc::store
