#include "internal/api/router/params.h"

#include <optional>
#include <utility>

#include "internal/api/router/conventions.h"
#include "pkg/json/json.h"

namespace sc::router {
namespace {

// Decodes valid JSON text as an object or null: an object, none for null, an error otherwise
// (another kind of value, or a value the decoder cannot hold such as a number beyond a double).
Result<std::optional<json::Object>> decodeObject(std::string_view text, std::string_view field) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return errInvalidJSON(field);
  if (v->is_null()) return std::optional<json::Object>();
  if (!v->is_object()) return errInvalidJSON(field);
  return std::optional<json::Object>(std::move(v->as_object()));
}

}  // namespace

Result<std::string> mergeExecutionParams(std::string_view defaultParams, std::string_view params) {
  if (params.empty()) {
    if (defaultParams.empty()) return std::string();
    if (json::Valid(defaultParams)) return std::string(defaultParams);
    return errInvalidJSON("defaultParams");
  }
  if (!json::Valid(params)) return errInvalidJSON("params");
  if (defaultParams.empty()) return std::string(params);
  if (!json::Valid(defaultParams)) return errInvalidJSON("defaultParams");

  auto base = decodeObject(defaultParams, "defaultParams");
  if (!base.ok()) return base.error();
  auto over = decodeObject(params, "params");
  if (!over.ok()) return over.error();
  if (!base->has_value() || !over->has_value()) return std::string(params);

  json::Object merged = std::move(**base);
  for (auto& [name, value] : **over) merged.Set(name, std::move(value));
  return json::Marshal(json::Value(std::move(merged)));
}

}  // namespace sc::router
