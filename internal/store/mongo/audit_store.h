// The audit trail: the collection `audit_log` of the meta database, written by the api alone.
//
// Each entry's hash is the SHA-256 of a canonical encoding of its members and of the hash of the
// entry before it, so that an entry edited or removed afterwards breaks the chain at its seq. An
// append reads the newest entry and inserts the next seq under the unique index on `seq`; a
// writer that lost the seq to another (another api instance) reads again, so that the trail
// never forks. Within one process the appends take turns, so that they never race each other.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/store/audit.h"
#include "internal/store/mongo/client.h"

namespace sc::mongo {

// The hash of `entry` as its `hash` member holds it: hex SHA-256 of its members (all but the id
// and the hash itself) in a fixed order, `prevHash` among them.
std::string AuditHash(const model::AuditEntry& entry);

// The check of a chain fed its entries in seq order, oldest first.
class AuditChainCheck {
 public:
  // False once the chain is broken (the entries after the break are not looked at).
  bool Add(const model::AuditEntry& entry);
  const store::AuditCheck& result() const { return result_; }

 private:
  store::AuditCheck result_;
  std::string last_hash_;
};

class AuditStore final : public store::AuditTrail {
 public:
  // Appends tried before one gives up on a seq that other writers keep taking.
  static constexpr int kAppendAttempts = 32;

  explicit AuditStore(const Database& meta) : coll_(meta.collection("audit_log")) {}

  Error Append(const Context& ctx, model::AuditEntry& entry) const override;
  Result<store::AuditPage> Page(const Context& ctx, const store::AuditQuery& query) const override;
  Result<store::AuditCheck> Verify(const Context& ctx) const override;
  Result<int64_t> DeleteBefore(const Context& ctx, absl::Time cutoff, int64_t limit) const override;

 private:
  Collection coll_;
  mutable std::mutex append_mu_;
};

std::shared_ptr<AuditStore> NewAuditStore(const Database& meta);

}  // namespace sc::mongo
