/*
 * Writes one setting as a JSON object, with its members in a fixed order and its times as RFC 3339
 * text in UTC.
 */
#include "internal/store/model/system_config.h"

#include "pkg/json/encode.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::model {

std::string ToJSON(const SystemConfig& config) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  json::Writer w;
  // An id not yet assigned is written as an empty string, so a reader never sees 24 zeros that
  // look like a real id.
  w.BeginObject()
      .Key("id")
      .String(config.id.IsZero() ? "" : config.id.Hex())
      .Key("key")
      .String(config.key)
      .Key("title")
      .String(config.title)
      .Key("value")
      .String(config.value)
      .Key("valueType")
      .String(config.value_type)
      .Key("description")
      .String(config.description)
      .Key("enabled")
      .Bool(config.enabled)
      .Key("createdAt")
      .String(timeutil::FormatRFC3339(config.created_at, utc))
      .Key("updatedAt")
      .String(timeutil::FormatRFC3339(config.updated_at, utc))
      .EndObject();
  return w.text();
}

}  // namespace sc::model
