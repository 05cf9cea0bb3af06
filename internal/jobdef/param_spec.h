// What a handler publishes about its parameters, so that a console can build the parameter form
// and check it before sending. Each handler keeps its list beside the decoder of its parameters;
// the two agree (see internal/handlers/builtin_test.cpp). Plain values; safe for concurrent
// reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/encode.h"

namespace sc::jobdef {

// The JSON type a member must have: the decoder refuses any other (an integer takes only an
// integer literal).
enum class ParamType { kString, kInteger, kNumber, kBoolean };

// "string", "integer", "number" or "boolean", as JSON Schema names them.
[[nodiscard]] std::string_view ParamTypeName(ParamType type);

struct ParamSpec {
  std::string name{};
  ParamType type = ParamType::kString;
  // A run without the member (or with an empty text) is refused.
  bool required = false;
  // Required only while the member `when_param` holds one of `when_values` (its default when
  // absent); empty `when_param`: `required` alone says.
  std::string when_param{};
  std::vector<std::string> when_values{};
  // The value a run takes when the member is absent, as JSON text; empty: none to tell.
  std::string default_json{};
  // For strings: the only values taken; empty: any.
  std::vector<std::string> allowed{};
  // For numbers: the inclusive range taken.
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  // 0 is taken outside the range too (it stands for a default the run computes).
  bool zero_allowed = false;
  // One sentence for the operator.
  std::string description{};
};

// Whether the member's value is masked in everything shown: derived from its name, as
// MaskSecrets decides, so that the form and the masking never disagree.
[[nodiscard]] bool IsSecret(const ParamSpec& spec);

// Writes the list as a JSON array of {name, type, required, secret, description} with `default`,
// `enum`, `minimum`, `maximum`, `zeroAllowed` and `requiredWhen` ({param, oneOf}) when set.
void WriteParamSpecs(json::Writer& w, const std::vector<ParamSpec>& specs);

}  // namespace sc::jobdef
