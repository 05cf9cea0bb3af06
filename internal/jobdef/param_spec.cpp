/*
 * Turns parameter descriptions into a JSON array, one object per parameter in list order. Five
 * members are written for every parameter, the others only when their field is set, so a reader
 * must take an absent member as "no such limit or condition".
 */
#include "internal/jobdef/param_spec.h"

#include "internal/jobdef/secrets.h"

namespace sc::jobdef {

std::string_view ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::kString:
      return "string";
    case ParamType::kInteger:
      return "integer";
    case ParamType::kNumber:
      return "number";
    case ParamType::kBoolean:
      return "boolean";
  }
  // Reached only by a value that is none of the enumerators.
  return "string";
}

bool IsSecret(const ParamSpec& spec) { return IsSecretParamName(spec.name); }

namespace {

void WriteStrings(json::Writer& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

void WriteLimit(json::Writer& w, ParamType type, double limit) {
  if (type == ParamType::kInteger) {
    // Limits are stored as double for both numeric types; the cast drops any fraction, so an
    // integer parameter shows an integer bound.
    w.Int(static_cast<int64_t>(limit));
  } else {
    w.Double(limit);
  }
}

}  // namespace

void WriteParamSpecs(json::Writer& w, const std::vector<ParamSpec>& specs) {
  w.BeginArray();
  for (const ParamSpec& s : specs) {
    w.BeginObject()
        .Key("name")
        .String(s.name)
        .Key("type")
        .String(ParamTypeName(s.type))
        .Key("required")
        .Bool(s.required)
        .Key("secret")
        .Bool(IsSecret(s))
        .Key("description")
        .String(s.description);
    // Inserted as it stands, so it must already be valid JSON: a text default carries its own
    // quotes.
    if (!s.default_json.empty()) w.Key("default").Raw(s.default_json);
    if (!s.allowed.empty()) WriteStrings(w.Key("enum"), s.allowed);
    if (s.minimum) WriteLimit(w.Key("minimum"), s.type, *s.minimum);
    if (s.maximum) WriteLimit(w.Key("maximum"), s.type, *s.maximum);
    if (s.zero_allowed) w.Key("zeroAllowed").Bool(true);
    if (!s.when_param.empty()) {
      w.Key("requiredWhen").BeginObject().Key("param").String(s.when_param).Key("oneOf");
      WriteStrings(w, s.when_values);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace sc::jobdef
