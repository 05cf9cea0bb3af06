/*
 * Writes a global config record as one flat JSON object.
 */
#include "internal/store/model/global_config.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

std::string ToJSON(const GlobalConfig& config) {
  json::Writer w;
  // The settings text goes through String, which quotes and escapes it, so even a text that is not
  // valid JSON leaves the outer object well formed.
  w.BeginObject()
      .Key("id")
      .String(config.id.IsZero() ? "" : config.id.Hex())
      .Key("key")
      .String(config.key)
      .Key("config")
      .String(config.config)
      .Key("updatedBy")
      .String(config.updated_by)
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(config.updated_at, absl::UTCTimeZone()))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
