// Writing compact JSON text byte for byte as Go's json.Marshal writes it.
//
// That form reaches stored data (rewritten message contents, merged run parameters) and the API's
// answers: no white space; object members of generic values sorted by name in byte order;
// numbers in the shortest form that reads back to the same double, without exponent when
// 1e-6 <= |x| < 1e21 (and for zero), otherwise like 1e+21, 1.5e-7 or 5e-324; strings with `"`, `\`,
// \b, \f, \n, \r, \t escaped by a backslash, other control characters and `<`, `>`, `&` as \u00XX
// with lower-case hex, U+2028 and U+2029 as \u2028 and \u2029, and each invalid UTF-8 byte as
// \ufffd. Free functions are stateless and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/json/value.h"

namespace sc::json {

// Appends the compact encoding of `v`. Fails, leaving `*out` as it was, for a NaN or infinite
// number ("json: unsupported value: NaN") and for nesting deeper than the decoder accepts.
[[nodiscard]] Error AppendCompact(std::string* out, const Value& v);

// The compact encoding of `v`, or the error of AppendCompact.
[[nodiscard]] Result<std::string> Marshal(const Value& v);

// Appends `s` as a JSON string literal, quotes included.
void AppendQuoted(std::string* out, std::string_view s);
[[nodiscard]] std::string Quote(std::string_view s);

// Appends a number in the form described above; fails for NaN and infinities.
[[nodiscard]] Error AppendNumber(std::string* out, double f);

// Appends the JSON text `json` without its insignificant white space and with `<`, `>`, `&`,
// U+2028 and U+2029 escaped, as Go writes a raw JSON member. Fails, leaving `*out` as it was,
// when `json` is not valid.
[[nodiscard]] Error AppendCompacted(std::string* out, std::string_view json);

// Builds one compact JSON text piece by piece, adding the commas and colons. Members come out in
// the order they are written, which is how records (as opposed to generic objects) are encoded.
// Misuse (a value where a member name is due, unbalanced ends) and values that cannot be
// encoded are recorded as the writer's error. Not safe for concurrent use.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member of the open object.
  Writer& Key(std::string_view name);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Double(double f);
  Writer& String(std::string_view s);
  // A generic value, its object members sorted.
  Writer& Any(const Value& v);
  // Raw JSON text, compacted as AppendCompacted does; empty text writes null.
  Writer& Raw(std::string_view json);

  // The first error recorded, or ok.
  [[nodiscard]] const Error& error() const { return err_; }
  // The text written so far.
  [[nodiscard]] const std::string& text() const { return out_; }
  // The finished text; an error if one was recorded or a container is still open.
  [[nodiscard]] Result<std::string> Finish() &&;

 private:
  struct Level {
    bool is_object = false;
    bool empty = true;
    bool want_value = false;  // objects: a name has been written
  };
  // Writes the separator a value needs here; false (and the error set) when no value fits.
  bool BeforeValue();
  void Fail(std::string_view message);

  std::string out_;
  std::vector<Level> levels_;
  bool done_ = false;  // a top-level value is complete
  Error err_;
};

}  // namespace sc::json
