// Properties of the reader and writer that hold for every input, checked on arbitrary bytes by
// the fuzz target (json_fuzz.cpp) and by a randomized unit test. Test support only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"

namespace sc::json::testing {

// Empty when every property holds for `data`; otherwise a description of the first that broke.
inline std::string CheckInvariants(std::string_view data) {
  const bool valid = Valid(data);
  if (valid != CheckValid(data).ok()) return "Valid and CheckValid disagree";

  Result<Value> parsed = Parse(data);
  if (parsed.ok()) {
    if (!valid) return "Parse accepted text that Valid refuses";
    Result<std::string> text = Marshal(*parsed);
    if (!text.ok()) return "Marshal failed on a parsed value: " + text.error().message();
    if (!Valid(*text)) return "Marshal wrote invalid JSON: " + *text;
    Result<Value> again = Parse(*text);
    if (!again.ok()) return "Parse refused Marshal's output: " + again.error().message();
    if (!(*again == *parsed)) return "a value changed on its way through Marshal and Parse";
    Result<std::string> text2 = Marshal(*again);
    if (!text2.ok() || *text2 != *text) return "Marshal is not stable on its own output";
  } else if (valid) {
    // Valid text fails to parse only for a number too large for a double or for nesting too
    // deep for a generic value.
    const std::string& why = parsed.error().message();
    if (why.rfind("json: cannot unmarshal number ", 0) != 0 &&
        why.find("exceeded max depth") == std::string::npos) {
      return "Parse refused valid text: " + why;
    }
  }

  std::string compact;
  Error compact_err = AppendCompacted(&compact, data);
  if (compact_err.ok() != valid) return "AppendCompacted and Valid disagree";
  if (valid) {
    if (!Valid(compact)) return "AppendCompacted wrote invalid JSON";
    Result<Value> from_compact = Parse(compact);
    if (parsed.ok() && (!from_compact.ok() || !(*from_compact == *parsed))) {
      return "AppendCompacted changed the value";
    }
  }

  std::string quoted = Quote(data);
  Result<Value> unquoted = Parse(quoted);
  if (!unquoted.ok() || !unquoted->is_string()) return "Quote wrote something Parse refuses";
  // Quoting made the text valid UTF-8, which then comes back unchanged.
  Result<Value> again = Parse(Quote(unquoted->as_string()));
  if (!again.ok() || !(*again == *unquoted)) return "a quoted string did not come back unchanged";

  struct Inner {
    std::string s;
    int64_t i = 0;
  } inner;
  std::string s, raw;
  bool b = false, raw_present = false;
  int64_t i = 0;
  double d = 0;
  std::vector<std::string> list;
  Value any;
  ObjectDecoder nested("inner");
  nested.String("s", &inner.s).Int64("i", &inner.i);
  ObjectDecoder decoder("record");
  decoder.String("s", &s)
      .Bool("b", &b)
      .Int64("i", &i)
      .Double("d", &d)
      .StringArray("list", &list)
      .Raw("raw", &raw, &raw_present)
      .Any("any", &any)
      .Record("inner", std::move(nested));
  Error decode_err = decoder.Decode(data);
  if (decode_err.ok() && !valid) return "Decode accepted text that Valid refuses";
  if (raw_present && !Valid(raw)) return "a raw member is not valid JSON: " + raw;
  return "";
}

}  // namespace sc::json::testing
