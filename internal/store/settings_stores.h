// The narrow interfaces over the settings collections (`system_configs`, `global_config`), as the
// admin API uses them.
//
// Implementations (mongo::SystemConfigStore, mongo::GlobalConfigStore, the tests' fakes) are safe
// for concurrent use. Every operation takes the caller's context.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/store/model/global_config.h"
#include "internal/store/model/object_id.h"
#include "internal/store/model/system_config.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

class SystemConfigStore {
 public:
  virtual ~SystemConfigStore() = default;
  virtual Error Create(const Context& ctx, model::SystemConfig& config) const = 0;
  virtual Result<std::optional<model::SystemConfig>> GetByID(const Context& ctx,
                                                             const model::ObjectID& id) const = 0;
  virtual Result<std::vector<model::SystemConfig>> List(const Context& ctx) const = 0;
  virtual Error ToggleEnabled(const Context& ctx, const model::ObjectID& id,
                              bool enabled) const = 0;
  virtual Error Update(const Context& ctx, model::SystemConfig& config) const = 0;
  // Removes the config; whether there was one.
  virtual Result<bool> Delete(const Context& ctx, const model::ObjectID& id) const = 0;
};

// `Get` creates the key's default record when there is none.
class GlobalConfigStore {
 public:
  virtual ~GlobalConfigStore() = default;
  virtual Result<model::GlobalConfig> Get(const Context& ctx, std::string_view key) const = 0;
  virtual Error Upsert(const Context& ctx, model::GlobalConfig& config) const = 0;
};

}  // namespace sc::store
