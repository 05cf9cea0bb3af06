// One JSON settings text per key, a document of `global_config`. Lookups and writes go by key;
// the id is not used. Stored and served only. A plain value.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct GlobalConfig {
  ObjectID id;
  std::string key;
  std::string config;      // JSON text, stored as a string and never parsed by the store
  std::string updated_by;  // "admin", "system", or empty in a default record
  absl::Time updated_at = absl::UnixEpoch();
};

// {"id","key","config","updatedBy","updatedAt"}, formed as for AdminProfile; `config` is written
// as a string holding the text.
std::string ToJSON(const GlobalConfig& config);

}  // namespace sc::model
