/*
 * Renders a setting as one JSON object, with its keys in the order they are written here. Both
 * times are formatted in UTC, and an id not yet assigned becomes an empty string rather than 24
 * zeros.
 */
#include "internal/store/model/system_config.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

std::string ToJSON(const SystemConfig& config) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  json::Writer w;
  w.BeginObject()
      .Key("id")
      .String(config.ID.IsZero() ? "" : config.ID.Hex())
      .Key("key")
      .String(config.Key)
      .Key("title")
      .String(config.Title)
      .Key("value")
      .String(config.Value)
      .Key("valueType")
      .String(config.ValueType)
      .Key("description")
      .String(config.Description)
      .Key("enabled")
      .Bool(config.Enabled)
      .Key("createdAt")
      .String(timeutil::FormatRFC3339(config.CreatedAt, utc))
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(config.UpdatedAt, utc))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
