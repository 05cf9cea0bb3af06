/*
 * Converts between C++ values and BSON. Each AppendValue overload has a DecodeValue counterpart
 * that reads back what it wrote, so the two must change together. The decoders here share one
 * convention: null gives the type's zero or empty value, and a BSON type that does not fit gives
 * an error naming both sides. DocDecoder ties keys to output pointers and then fills them in a
 * single pass over a document.
 */
#include "internal/store/mongo/bson_codec.h"

#include <cmath>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "pkg/json/encode.h"

namespace sc::mongo {
namespace {

// Reads, for example, "cannot decode string into an integer type".
Error Mismatch(const bson_iter_t& it, const char* want) {
  return Error::New(
      absl::StrCat("cannot decode ", BsonTypeName(bson_iter_type(&it)), " into ", want));
}

}  // namespace

const char* BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    default:
      return "unsupported BSON type";
  }
}

bson_oid_t ToBsonOID(const model::ObjectID& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes().data());
  return oid;
}

model::ObjectID FromBsonOID(const bson_oid_t& oid) {
  std::array<uint8_t, 12> bytes;
  std::memcpy(bytes.data(), oid.bytes, 12);
  return model::ObjectID(bytes);
}

absl::Time FromBsonDate(int64_t millis) { return absl::FromUnixMillis(millis); }

// BSON dates hold whole milliseconds, so anything finer is lost: 1.2345 s after the epoch is
// stored as 1234 and reads back as 1.234 s.
void AppendTime(bson_t* doc, const char* key, absl::Time t) {
  BSON_APPEND_DATE_TIME(doc, key, absl::ToUnixMillis(t));
}

void AppendOID(bson_t* doc, const char* key, const model::ObjectID& id) {
  bson_oid_t oid = ToBsonOID(id);
  BSON_APPEND_OID(doc, key, &oid);
}

// The length is passed along, so `s` need not end in a zero byte; the -1 lets the library measure
// the key, which does have to.
void AppendString(bson_t* doc, const char* key, std::string_view s) {
  bson_append_utf8(doc, key, -1, s.data(), static_cast<int>(s.size()));
}

void AppendIDFilter(bson_t* doc, const model::ObjectID& id) { AppendOID(doc, "_id", id); }

// Builds a condition that matches any of the ids. An empty list matches no document, rather than
// all of them.
void AppendIDsFilter(bson_t* doc, const std::vector<model::ObjectID>& ids) {
  bson_t in, list;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "_id", &in);
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
  for (size_t i = 0; i < ids.size(); ++i) AppendOID(&list, std::to_string(i).c_str(), ids[i]);
  bson_append_array_end(&in, &list);
  bson_append_document_end(doc, &in);
}

void AppendValue(bson_t* doc, const char* key, const std::string& v) { AppendString(doc, key, v); }
// A string literal passed as the value would land here, because the language prefers pointer to
// bool over building a std::string. Use AppendString for literals.
void AppendValue(bson_t* doc, const char* key, bool v) { BSON_APPEND_BOOL(doc, key, v); }
void AppendValue(bson_t* doc, const char* key, int64_t v) { BSON_APPEND_INT64(doc, key, v); }
void AppendValue(bson_t* doc, const char* key, absl::Time v) { AppendTime(doc, key, v); }

// An unset time is written as null rather than left out, and the matching decoder turns null back
// into an unset one.
void AppendValue(bson_t* doc, const char* key, const std::optional<absl::Time>& v) {
  if (v) {
    AppendTime(doc, key, *v);
  } else {
    BSON_APPEND_NULL(doc, key);
  }
}

void AppendValue(bson_t* doc, const char* key, const model::ObjectID& v) { AppendOID(doc, key, v); }

// Stored as whole milliseconds, cut toward zero: 1.5 ms becomes 1.
void AppendValue(bson_t* doc, const char* key, absl::Duration v) {
  BSON_APPEND_INT64(doc, key, absl::ToInt64Milliseconds(v));
}

// The JSON text is stored as an embedded document, not as a string, so its members can be queried.
// Empty text is written as null, which reads back as empty text.
void AppendValue(bson_t* doc, const char* key, const model::JsonObject& v) {
  bson_error_t error;
  BsonPtr sub(v.empty() ? nullptr
                        : bson_new_from_json(reinterpret_cast<const uint8_t*>(v.text.data()),
                                             static_cast<ssize_t>(v.text.size()), &error));
  if (sub) {
    BSON_APPEND_DOCUMENT(doc, key, sub.get());
  } else {
    BSON_APPEND_NULL(doc, key);
  }
}

Error DecodeValue(const bson_iter_t& it, std::string* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    out->clear();
  } else if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    out->assign(s, len);
  } else {
    return Mismatch(it, "a string type");
  }
  return Error();
}

Error DecodeValue(const bson_iter_t& it, bool* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    *out = false;
  } else if (BSON_ITER_HOLDS_BOOL(&it)) {
    *out = bson_iter_bool(&it);
  } else {
    return Mismatch(it, "a boolean type");
  }
  return Error();
}

Error DecodeValue(const bson_iter_t& it, int64_t* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    *out = 0;
  } else if (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it)) {
    *out = bson_iter_as_int64(&it);
  } else if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    double d = bson_iter_double(&it);
    // Only whole numbers within range pass: 3.0 gives 3, while 3.5 and 1e19 are errors. The limit
    // lies just under the largest int64, about 9.22e18, since casting a double beyond that is
    // undefined; it also stops infinity, which trunc leaves unchanged.
    if (d != std::trunc(d) || !(std::fabs(d) < 9.2e18)) {
      return Error::New(
          "IntDecodeValue can only truncate float64 to an "
          "integer type when truncation is enabled");
    }
    *out = static_cast<int64_t>(d);
  } else {
    return Mismatch(it, "an integer type");
  }
  return Error();
}

// Null becomes the Unix epoch and so cannot be told from a stored date of 0; the optional overload
// below keeps the two apart.
Error DecodeValue(const bson_iter_t& it, absl::Time* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    *out = absl::UnixEpoch();
  } else if (BSON_ITER_HOLDS_DATE_TIME(&it)) {
    *out = FromBsonDate(bson_iter_date_time(&it));
  } else {
    return Mismatch(it, "a time.Time");
  }
  return Error();
}

Error DecodeValue(const bson_iter_t& it, std::optional<absl::Time>* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    out->reset();
  } else if (BSON_ITER_HOLDS_DATE_TIME(&it)) {
    *out = FromBsonDate(bson_iter_date_time(&it));
  } else {
    return Mismatch(it, "a *time.Time");
  }
  return Error();
}

Error DecodeValue(const bson_iter_t& it, model::ObjectID* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    *out = model::ObjectID();
  } else if (BSON_ITER_HOLDS_OID(&it)) {
    *out = FromBsonOID(*bson_iter_oid(&it));
  } else {
    return Mismatch(it, "an ObjectID");
  }
  return Error();
}

Error DecodeValue(const bson_iter_t& it, absl::Duration* out) {
  int64_t millis = 0;
  // Goes through the integer decoder and so takes the same number types: a stored double of 1500.0
  // gives 1.5 s.
  if (Error err = DecodeValue(it, &millis)) return err;
  *out = absl::Milliseconds(millis);
  return Error();
}

Error DecodeValue(const bson_iter_t& it, model::JsonObject* out) {
  if (BSON_ITER_HOLDS_NULL(&it)) {
    out->text.clear();
    return Error();
  }
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Mismatch(it, "an embedded document type");
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t sub;
  // `sub` borrows the bytes of the document being read, so it is of use only while that document
  // lives.
  if (!bson_init_static(&sub, data, len)) return Error::New("invalid embedded document");
  size_t size = 0;
  char* json = bson_as_relaxed_extended_json(&sub, &size);
  if (json == nullptr) return Error::New("embedded document has no JSON form");
  // Compact, as the text was written: a record read back answers what was stored.
  std::string compact;
  Error err = json::AppendCompacted(&compact, std::string_view(json, size));
  // The library allocated this buffer, so it has to be released with its own function. That
  // happens after the compacting, which reads from it, and before the error check, so that a
  // failure does not leak it.
  bson_free(json);
  if (err) return err;
  out->text = std::move(compact);
  return Error();
}

namespace {

// A DocDecoder binding of a field of one of the table's kinds.
template <typename T>
std::function<Error(const bson_iter_t&)> Assign(T* out) {
  // The overload of DecodeValue is picked by the type of `out` at compile time. Only the pointer
  // is captured, so the target must still exist when Decode runs.
  return [out](const bson_iter_t& it) { return DecodeValue(it, out); };
}

}  // namespace

// Binds a key to its target and returns the decoder, so that bindings can be chained. The key is
// kept as a pointer, not copied; a literal is the simple choice.
DocDecoder& DocDecoder::String(const char* key, std::string* out) {
  fields_.push_back({key, Assign(out)});
  return *this;
}

DocDecoder& DocDecoder::Bool(const char* key, bool* out) {
  fields_.push_back({key, Assign(out)});
  return *this;
}

DocDecoder& DocDecoder::Int64(const char* key, int64_t* out) {
  fields_.push_back({key, Assign(out)});
  return *this;
}

DocDecoder& DocDecoder::Double(const char* key, double* out) {
  // Written out by hand, as there is no DecodeValue overload for double here. Integers are
  // accepted too, though above 2^53 a double may not hold them exactly.
  fields_.push_back({key, [out](const bson_iter_t& it) -> Error {
                       if (BSON_ITER_HOLDS_NULL(&it)) {
                         *out = 0;
                       } else if (BSON_ITER_HOLDS_NUMBER(&it)) {
                         *out = BSON_ITER_HOLDS_DOUBLE(&it)
                                    ? bson_iter_double(&it)
                                    : static_cast<double>(bson_iter_as_int64(&it));
                       } else {
                         return Mismatch(it, "a float type");
                       }
                       return Error();
                     }});
  return *this;
}

DocDecoder& DocDecoder::OID(const char* key, model::ObjectID* out) {
  fields_.push_back({key, Assign(out)});
  return *this;
}

DocDecoder& DocDecoder::Time(const char* key, absl::Time* out) {
  fields_.push_back({key, Assign(out)});
  return *this;
}

DocDecoder& DocDecoder::OptionalTime(const char* key, std::optional<absl::Time>* out) {
  fields_.push_back({key, Assign(out)});
  return *this;
}

// Walks the document's keys, not the bindings: a key without a binding is skipped, and a binding
// whose key is absent leaves its target untouched, so targets need a sensible value beforehand.
// The first value that does not fit ends the pass, with the targets before it already written.
Error DocDecoder::Decode(const bson_t& doc) const {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error::New("invalid BSON document");
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    for (const Field& f : fields_) {
      if (std::strcmp(f.key, key) != 0) continue;
      if (Error err = f.assign(it)) return err.Wrap(absl::StrCat("error decoding key ", key));
      // Only the first binding of a key is used; a second one for the same key would not be
      // filled.
      break;
    }
  }
  return Error();
}

}  // namespace sc::mongo
