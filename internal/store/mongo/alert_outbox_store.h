// The outbox of alerts: the collection `alert_outbox` of the meta database. An entry's `_id` is
// its event key, so the collection's own unique `_id` index makes a second write of the same
// event a no-op on any server. Deliverers take entries with a find-and-modify claim whose lease
// is the entry's next attempt time, so that among many instances one sends each entry and the
// entry of an instance that died becomes due again when its lease ends.
//
// Stateless apart from its collection handle; safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/alerts.h"
#include "internal/store/mongo/client.h"

namespace sc::mongo {

class AlertOutboxStore final : public store::AlertOutbox, public store::AlertHistory {
 public:
  explicit AlertOutboxStore(const Database& meta) : coll_(meta.collection("alert_outbox")) {}

  Result<bool> Enqueue(const Context& ctx, const model::AlertEntry& entry) const override;
  Result<std::optional<model::AlertEntry>> Claim(const Context& ctx, absl::Time now,
                                                 absl::Duration lease) const override;
  Result<bool> Finish(const Context& ctx, const model::AlertEntry& entry,
                      const std::vector<model::AlertAttempt>& attempts) const override;
  Result<std::optional<absl::Time>> LastSent(const Context& ctx, const model::ObjectID& job,
                                             const std::string& kind,
                                             absl::Time since) const override;
  Result<int64_t> FoldInto(const Context& ctx, const model::AlertEntry& entry,
                           absl::Time now) const override;
  Result<int64_t> DeleteFinishedBefore(const Context& ctx, absl::Time cutoff,
                                       int64_t limit) const override;

  // The entry with this key, or none.
  Result<std::optional<model::AlertEntry>> Get(const Context& ctx, const std::string& key) const;
  Result<std::vector<model::AlertEntry>> List(const Context& ctx,
                                              const std::optional<model::ObjectID>& job,
                                              int64_t limit) const override;
  Result<std::optional<std::vector<model::AlertAttempt>>> Attempts(
      const Context& ctx, const std::string& key) const override;

 private:
  Collection coll_;
};

std::shared_ptr<AlertOutboxStore> NewAlertOutboxStore(const Database& meta);

}  // namespace sc::mongo
