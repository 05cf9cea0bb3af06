// A structured member of a record kept as the text of one JSON object (a run's progress or its
// counts): stored as a sub-document, answered as it is. A plain value.
#pragma once

#include <string>

namespace sc::model {

struct JsonObject {
  std::string text;  // a JSON object, or empty for none

  bool empty() const { return text.empty(); }
  friend bool operator==(const JsonObject&, const JsonObject&) = default;
};

}  // namespace sc::model
