// One titled key/value setting that operators keep in `system_configs`. Stored and served only;
// nothing in the system acts on it. A plain value.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"

namespace sc::model {

struct SystemConfig {
  ObjectID ID;      // zero until stored
  std::string Key;  // not unique
  std::string Title;
  std::string Value;
  std::string ValueType;  // a free label, not interpreted
  std::string Description;
  bool Enabled = false;
  absl::Time CreatedAt = absl::UnixEpoch();  // the epoch stands for "not set"
  absl::Time UpdatedAt = absl::UnixEpoch();
};

// {"id","key","title","value","valueType","description","enabled","createdAt","updatedAt"},
// formed as for AdminProfile.
std::string ToJSON(const SystemConfig& config);

}  // namespace sc::model
