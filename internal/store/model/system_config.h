// One titled key/value setting that operators keep in `system_configs`. Stored and served only;
// nothing in the system acts on it. A plain value.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct SystemConfig {
  ObjectID id;      // zero until stored
  std::string key;  // not unique
  std::string title;
  std::string value;
  std::string value_type;  // a free label, not interpreted
  std::string description;
  bool enabled = false;
  absl::Time created_at = absl::UnixEpoch();  // the epoch stands for "not set"
  absl::Time updated_at = absl::UnixEpoch();
};

// {"id","key","title","value","valueType","description","enabled","createdAt","updatedAt"},
// formed as for AdminProfile.
std::string ToJSON(const SystemConfig& config);

}  // namespace sc::model
