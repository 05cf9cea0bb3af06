// The reader and writer of `system_configs`: titled key/value settings that operators create,
// edit and switch on or off. Nothing is seeded.
//
// Stateless apart from its collection handle; safe for concurrent use. Every operation runs
// under its own 5-second deadline derived from the caller's context; MongoDB errors are returned
// unchanged.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/store/model/system_config.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/store/settings_stores.h"

namespace sc::mongo {

class SystemConfigStore final : public store::SystemConfigStore {
 public:
  explicit SystemConfigStore(const Database& meta) : coll_(meta.collection("system_configs")) {}

  // All entries, most recently updated first; empty when there are none.
  Result<std::vector<model::SystemConfig>> List(const Context& ctx) const override;
  // The entry with that id, or none.
  Result<std::optional<model::SystemConfig>> GetByID(const Context& ctx,
                                                     const model::ObjectID& id) const override;
  // Inserts the entry as given after setting both times to now; fills in the id.
  Error Create(const Context& ctx, model::SystemConfig& config) const override;
  // Writes key, title, value, value type, description, enabled flag and a new update time (also
  // set in the record); not the creation time. A missing entry is no error.
  Error Update(const Context& ctx, model::SystemConfig& config) const override;
  // Writes the flag and a new update time (even when the flag is unchanged). A missing entry is
  // no error.
  Error ToggleEnabled(const Context& ctx, const model::ObjectID& id, bool enabled) const override;
  // Deletes the document; whether there was one.
  Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const override;

 private:
  Collection coll_;
};

std::shared_ptr<SystemConfigStore> NewSystemConfigStore(const Database& meta);

Result<model::SystemConfig> DecodeSystemConfig(const bson_t& doc);
BsonPtr EncodeSystemConfig(const model::SystemConfig& config);

}  // namespace sc::mongo
