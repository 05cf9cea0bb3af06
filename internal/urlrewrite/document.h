// Reading the business documents that the URL rewrite job works on: dotted-path lookup in a
// generic document and the strict decoding of message documents.
//
// Free functions without state; safe for concurrent use. `BsonValue` is a plain value type.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace sc::urlrewrite {

// An owned copy of one BSON value of any type (a document's `_id`, a backup's `document_id`).
class BsonValue {
 public:
  BsonValue() { value_.value_type = BSON_TYPE_EOD; }
  explicit BsonValue(const bson_value_t& v) { bson_value_copy(&v, &value_); }
  BsonValue(const BsonValue& other) : BsonValue(other.value_) {}
  BsonValue(BsonValue&& other) noexcept : value_(other.value_) {
    other.value_.value_type = BSON_TYPE_EOD;
  }
  BsonValue& operator=(BsonValue other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~BsonValue() {
    if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
  }

  // False for a value never set (BSON's end-of-document type).
  bool has_value() const { return value_.value_type != BSON_TYPE_EOD; }
  const bson_value_t& get() const { return value_; }
  // The value's type byte and bytes, so that two values compare equal exactly when they are the
  // same BSON value.
  std::string Key() const;

 private:
  bson_value_t value_;
};

// The text at `path` (member names joined by full stops) of `doc`. Each step must go through an
// embedded document; arrays are never entered (a segment of digits is just a member name).
// None when a member is missing, a step is not a document, or the value is not a string. Of
// repeated member names the last counts, as when a decoder fills a map. The view points into
// `doc`.
std::optional<std::string_view> NestedString(const bson_t& doc, std::string_view path);

// Reads a string member strictly: a string, or null/undefined as empty; any other type fails
// with "error decoding key <path>: cannot decode <type> into a string type".
[[nodiscard]] Error DecodeString(std::string_view path, const bson_iter_t& it, std::string* out);

// Checks that `doc` is well-formed BSON throughout.
[[nodiscard]] Error ValidateDocument(const bson_t& doc);

// A message document as the rewrite and the cache invalidation read it; other members are not
// read.
struct MsgPayload {
  std::string content;          // content: JSON or plain text
  std::string sender_face_url;  // sender_face_url
  int64_t seq = 0;              // seq
};
struct MsgEntryModel {
  std::optional<MsgPayload> msg;  // msg; none when absent or null
};
struct MsgDoc {
  BsonValue id;                     // _id
  std::string doc;                  // doc_id
  std::vector<MsgEntryModel> msgs;  // msgs, in stored order
};

// Decodes `doc` strictly: a member of another BSON type than its field fails with
// "error decoding key <path>: cannot decode <type> into <target>"; null or absent members leave
// their fields empty. A document without `_id` fails too.
[[nodiscard]] Error DecodeMsgDoc(const bson_t& doc, MsgDoc* out);

}  // namespace sc::urlrewrite
