/*
 * Writes a settings record as one JSON object.
 */
#include "internal/store/model/global_config.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

// Config goes through `String`, so its quotes are escaped and even malformed settings text cannot
// break the surrounding object.
std::string ToJSON(const GlobalConfig& config) {
  json::Writer w;
  w.BeginObject()
      .Key("id")
      .String(config.ID.IsZero() ? "" : config.ID.Hex())
      .Key("key")
      .String(config.Key)
      .Key("config")
      .String(config.Config)
      .Key("updatedBy")
      .String(config.UpdatedBy)
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(config.UpdatedAt, absl::UTCTimeZone()))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
