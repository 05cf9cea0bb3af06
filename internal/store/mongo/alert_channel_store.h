// The channels alerts go to: the collection `alert_channels` of the meta database. The secret is
// stored as given (the programs need it to sign and to log in); every answer masks it.
//
// Stateless apart from its collection handle; safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/store/alerts.h"
#include "internal/store/mongo/client.h"

namespace sc::mongo {

class AlertChannelStore final : public store::AlertChannels {
 public:
  explicit AlertChannelStore(const Database& meta) : coll_(meta.collection("alert_channels")) {}

  Result<std::vector<model::AlertChannel>> List(const Context& ctx) const override;
  Result<std::optional<model::AlertChannel>> GetByID(const Context& ctx,
                                                     const model::ObjectID& id) const override;
  Error Create(const Context& ctx, model::AlertChannel& channel) const override;
  Result<bool> Update(const Context& ctx, const model::AlertChannel& channel) const override;
  Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const override;

 private:
  Collection coll_;
};

std::shared_ptr<AlertChannelStore> NewAlertChannelStore(const Database& meta);

}  // namespace sc::mongo
