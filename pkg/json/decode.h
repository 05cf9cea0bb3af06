// Decoding a JSON object into a record by binding its members to the record's fields.
//
//   upsertJobRequest r;
//   json::ObjectDecoder d("upsertJobRequest");
//   d.String("name", &r.name).String("handlerKey", &r.handler_key).Raw("params", &r.params);
//   if (Error err = d.Decode(body)) return err;
//
// The rules are those of Go's json.Unmarshal into a struct, which the API's request bodies, the
// job configuration files and the handlers' parameters follow:
//  - the text must be one JSON value; malformed JSON or text after the value fails, and empty or
//    blank text fails with kEOF ("EOF");
//  - the value must be an object, or null, which leaves every field as it was;
//  - a member goes to the field whose name equals its name exactly, else to the first bound field
//    whose name matches it without regard to case; members without a field are ignored;
//  - a missing member, or a null one, leaves its field as it was (a string array is cleared);
//  - a member of the wrong JSON type fails with "json: cannot unmarshal <type> into Go struct
//    field <record>.<member> of type <field type>"; decoding still fills the other fields and the
//    first such error is returned, as Go does;
//  - an integer field takes only an integer literal in range ("1.5", "1e3" fail).
// Field names are matched as ASCII (plus the Kelvin sign and long s, which fold onto k and s).
// A decoder holds pointers into the record: bind, decode, and let it go. Not safe for concurrent
// use; distinct decoders are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/json/value.h"

namespace sc::json {

class ObjectDecoder {
 public:
  // `record_name` names the record in error texts.
  explicit ObjectDecoder(std::string record_name);

  ObjectDecoder(ObjectDecoder&&) noexcept;
  ObjectDecoder& operator=(ObjectDecoder&&) noexcept;
  ~ObjectDecoder();

  // Each binding names a member and its field. `present`, when given, is set to true when the
  // member appears in the object, null included; it is never set back to false.
  ObjectDecoder& String(std::string name, std::string* out, bool* present = nullptr);
  ObjectDecoder& Bool(std::string name, bool* out, bool* present = nullptr);
  ObjectDecoder& Int64(std::string name, int64_t* out, bool* present = nullptr);
  ObjectDecoder& Double(std::string name, double* out, bool* present = nullptr);
  // A JSON array of strings; its elements replace the vector's. Null clears the vector.
  ObjectDecoder& StringArray(std::string name, std::vector<std::string>* out,
                             bool* present = nullptr);
  // Any JSON value, kept as its exact text (`{"a" : 1}` stays `{"a" : 1}`, null gives "null").
  ObjectDecoder& Raw(std::string name, std::string* out, bool* present = nullptr);
  // Any JSON value, decoded as Parse does; null sets the value to null.
  ObjectDecoder& Any(std::string name, Value* out, bool* present = nullptr);
  // A nested record, decoded by `nested` with these same rules.
  ObjectDecoder& Record(std::string name, ObjectDecoder nested, bool* present = nullptr);

  // Decodes `text` into the bound fields.
  [[nodiscard]] Error Decode(std::string_view text) const;

 private:
  struct RawOut {
    std::string* out;
  };
  using Target = std::variant<std::string*, bool*, int64_t*, double*, std::vector<std::string>*,
                              RawOut, Value*, std::unique_ptr<ObjectDecoder>>;
  struct Field {
    std::string name;
    std::string folded;
    Target target;
    bool* present;
  };
  class Run;

  ObjectDecoder& Bind(std::string name, Target target, bool* present);
  const Field* Lookup(std::string_view key) const;

  std::string record_name_;
  std::vector<Field> fields_;
};

}  // namespace sc::json
