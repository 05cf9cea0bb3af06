// Mapping between records and BSON documents: appenders for our value types and a strict
// decoder that fills record fields by key and fails on a value of the wrong BSON type.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "pkg/errors/errors.h"

namespace sc::mongo {

bson_oid_t ToBsonOID(const model::ObjectID& id);
model::ObjectID FromBsonOID(const bson_oid_t& oid);

void AppendTime(bson_t* doc, const char* key, absl::Time t);   // a BSON date (milliseconds)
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

}  // namespace sc::mongo
