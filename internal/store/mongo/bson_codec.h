// Mapping between records and BSON documents: appenders for our value types and a strict
// decoder that fills record fields by key and fails on a value of the wrong BSON type.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/json_object.h"
#include "internal/store/model/object_id.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/errors/errors.h"

namespace sc::mongo {

bson_oid_t ToBsonOID(const model::ObjectID& id);
model::ObjectID FromBsonOID(const bson_oid_t& oid);

void AppendTime(bson_t* doc, const char* key, absl::Time t);  // a BSON date (milliseconds)
void AppendOID(bson_t* doc, const char* key, const model::ObjectID& id);
void AppendString(bson_t* doc, const char* key, std::string_view s);
absl::Time FromBsonDate(int64_t millis);

// A filter `{_id: <id>}`.
void AppendIDFilter(bson_t* doc, const model::ObjectID& id);
// {_id: {$in: [ids...]}}
void AppendIDsFilter(bson_t* doc, const std::vector<model::ObjectID>& ids);

// Fills registered fields from a document. Keys not registered are ignored, a null leaves the
// field at its zero value (an optional becomes empty), a missing key leaves the field untouched,
// and a value of another BSON type fails with "error decoding key <key>: ...".
class DocDecoder {
 public:
  DocDecoder& String(const char* key, std::string* out);
  DocDecoder& Bool(const char* key, bool* out);
  DocDecoder& Int64(const char* key, int64_t* out);
  DocDecoder& Double(const char* key, double* out);
  DocDecoder& OID(const char* key, model::ObjectID* out);
  DocDecoder& Time(const char* key, absl::Time* out);
  DocDecoder& OptionalTime(const char* key, std::optional<absl::Time>* out);

  Error Decode(const bson_t& doc) const;

 private:
  struct Field {
    const char* key;
    std::function<Error(const bson_iter_t&)> assign;
  };
  std::vector<Field> fields_;
};

// The name of a BSON type as error texts print it ("32-bit integer", "string", ...).
const char* BsonTypeName(bson_type_t type);

// One value of each stored kind, appended under `key` and read back from an iterator with the
// rules of DocDecoder (null gives the zero value; another BSON type fails with the type names).
// A duration is stored as a 64-bit integer of milliseconds; an absent optional time as null.
void AppendValue(bson_t* doc, const char* key, const std::string& v);
void AppendValue(bson_t* doc, const char* key, bool v);
void AppendValue(bson_t* doc, const char* key, int64_t v);
void AppendValue(bson_t* doc, const char* key, absl::Time v);
void AppendValue(bson_t* doc, const char* key, const std::optional<absl::Time>& v);
void AppendValue(bson_t* doc, const char* key, const model::ObjectID& v);
void AppendValue(bson_t* doc, const char* key, absl::Duration v);
// A JSON object as a sub-document; none (or a text that is no JSON object) as null.
void AppendValue(bson_t* doc, const char* key, const model::JsonObject& v);
Error DecodeValue(const bson_iter_t& it, std::string* out);
Error DecodeValue(const bson_iter_t& it, bool* out);
Error DecodeValue(const bson_iter_t& it, int64_t* out);
Error DecodeValue(const bson_iter_t& it, absl::Time* out);
Error DecodeValue(const bson_iter_t& it, std::optional<absl::Time>* out);
Error DecodeValue(const bson_iter_t& it, model::ObjectID* out);
Error DecodeValue(const bson_iter_t& it, absl::Duration* out);
Error DecodeValue(const bson_iter_t& it, model::JsonObject* out);

// Field flag: left out of a whole document (RecordCodec::Encode) while empty: a zero id, an
// empty text, no time. Writes of chosen fields always carry them.
inline constexpr unsigned kOmitEmpty = 1U;
// The first flag bit a store may give a write of its own ("the members Update writes", "the
// members of a summary"), so that each subset is a mark in the table rather than a second list.
inline constexpr unsigned kFirstWriteFlag = 1U << 1;

// One member of a stored record: its key, where it lives in the record, and its flags. The
// member's C++ type is its stored kind: std::string a string, bool a boolean, int64_t a 64-bit
// integer, absl::Time a date, std::optional<absl::Time> a date or null, model::ObjectID an
// ObjectID, absl::Duration a 64-bit integer of milliseconds, model::JsonObject a sub-document.
template <typename R>
struct Field {
  using Member = std::variant<std::string R::*, bool R::*, int64_t R::*, absl::Time R::*,
                              std::optional<absl::Time> R::*, model::ObjectID R::*,
                              absl::Duration R::*, model::JsonObject R::*>;
  const char* key;
  Member member;
  unsigned flags = 0;
};

// A record's one field table, which drives its documents, its partial writes (`$set`,
// `$setOnInsert`, filters), its projections and its decoding. Immutable once built; safe for
// concurrent use.
template <typename R>
class RecordCodec {
 public:
  RecordCodec(std::initializer_list<Field<R>> fields) : fields_(fields) {}

  // The whole document, in table order; fields marked kOmitEmpty are left out while empty.
  BsonPtr Encode(const R& r) const {
    BsonPtr doc = NewDoc();
    for (const Field<R>& f : fields_) {
      if ((f.flags & kOmitEmpty) != 0 && IsEmpty(f, r)) continue;
      AppendField(doc.get(), f, r);
    }
    return doc;
  }

  // Appends the fields whose flags share a bit with `flags`, in table order.
  void Append(bson_t* doc, const R& r, unsigned flags) const {
    for (const Field<R>& f : fields_) {
      if ((f.flags & flags) != 0) AppendField(doc, f, r);
    }
  }

  // Appends the fields with these keys, in the order given.
  void Append(bson_t* doc, const R& r, std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys) AppendField(doc, Find(key), r);
  }

  // A projection `{key: 1, ...}` of the fields whose flags share a bit with `flags`.
  void AppendProjection(bson_t* doc, unsigned flags) const {
    for (const Field<R>& f : fields_) {
      if ((f.flags & flags) != 0) BSON_APPEND_INT32(doc, f.key, 1);
    }
  }

  // A projection `{key: 1, ...}` of the fields with these keys, in the order given.
  void AppendProjection(bson_t* doc, std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys) BSON_APPEND_INT32(doc, Find(key).key, 1);
  }

  // Fills the record from a document as DocDecoder does: unknown keys are ignored, a missing key
  // leaves the member as it is, a value of another type fails with "error decoding key <key>: ".
  Error DecodeInto(const bson_t& doc, R& r) const {
    return DecodeFields(doc, r, [](const char* key, const Error& err) {
      return err.Wrap(std::string("error decoding key ") + key);
    });
  }

  // As DecodeInto, but a value of another type leaves its member as it is and goes on: the keys
  // of such members are added to `unreadable`, in document order. Fails only on a document that
  // is not valid BSON.
  Error DecodeAround(const bson_t& doc, R& r, std::vector<std::string>& unreadable) const {
    return DecodeFields(doc, r, [&](const char* key, const Error&) {
      unreadable.emplace_back(key);
      return Error();
    });
  }

  Result<R> Decode(const bson_t& doc) const {
    R r;
    if (Error err = DecodeInto(doc, r)) return err;
    return r;
  }

 private:
  // Decodes every known key of `doc` into `r`; a value that cannot be read is handed to
  // `on_error` (key, error), whose error, if any, ends the decoding.
  template <typename OnError>
  Error DecodeFields(const bson_t& doc, R& r, OnError on_error) const {
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc)) return Error::New("invalid BSON document");
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      for (const Field<R>& f : fields_) {
        if (key != f.key) continue;
        if (Error err =
                std::visit([&](auto member) { return DecodeValue(it, &(r.*member)); }, f.member)) {
          if (Error stop = on_error(f.key, err)) return stop;
        }
        break;
      }
    }
    return Error();
  }

  static void AppendField(bson_t* doc, const Field<R>& f, const R& r) {
    std::visit([&](auto member) { AppendValue(doc, f.key, r.*member); }, f.member);
  }

  static bool IsEmpty(const Field<R>& f, const R& r) {
    return std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, model::JsonObject>) {
            return v.empty();
          } else if constexpr (std::is_same_v<V, std::optional<absl::Time>>) {
            return !v.has_value();
          } else if constexpr (std::is_same_v<V, model::ObjectID>) {
            return v.IsZero();
          } else {
            return false;
          }
        },
        f.member);
  }

  // A key that is not in the table is a mistake in the store's own code, caught by its tests.
  const Field<R>& Find(std::string_view key) const {
    for (const Field<R>& f : fields_) {
      if (key == f.key) return f;
    }
    std::abort();
  }

  std::vector<Field<R>> fields_;
};

}  // namespace sc::mongo
