/*
 * Reads the members the job needs out of BSON documents. `DecodeMsgDoc` validates the whole
 * document, then descends through entries and payloads, handing down a dotted path so that an
 * error names the exact member. Unknown members are skipped, null and undefined count as the empty
 * value, and the first error stops the descent, leaving the output partly filled. `NestedString`
 * instead follows one path through the raw bytes without copying.
 */
#include "internal/urlrewrite/document.h"

#include <cmath>

#include "absl/strings/str_format.h"
#include "internal/store/mongo/bson_codec.h"

namespace sc::urlrewrite {
namespace {

// A view of the bytes of one embedded document, without copying.
struct DocView {
  const uint8_t* data;
  uint32_t len;
};

// `path` is the full dotted path, so a bad number in the fourth entry is reported under
// "msgs.3.msg.seq".
Error TypeError(std::string_view path, const bson_iter_t& it, std::string_view target) {
  return Error::New(absl::StrFormat("error decoding key %s: cannot decode %s into %s", path,
                                    mongo::BsonTypeName(bson_iter_type(&it)), target));
}

bool IsNullish(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NULL(&it) || BSON_ITER_HOLDS_UNDEFINED(&it);
}

// Converts only int32, int64 and whole doubles; booleans, strings and decimals are type errors.
Error DecodeInt64(std::string_view path, const bson_iter_t& it, int64_t* out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      *out = 0;
      return Error();
    case BSON_TYPE_INT32:
      *out = bson_iter_int32(&it);
      return Error();
    case BSON_TYPE_INT64:
      *out = bson_iter_int64(&it);
      return Error();
    case BSON_TYPE_DOUBLE: {
      // Whole numbers stored as doubles are accepted; anything that would need truncating is not.
      const double d = bson_iter_double(&it);
      // 3.0 passes and 3.5 does not. NaN fails the first test because it never equals itself, and
      // infinities fail the range. The upper bound is excluded because 2^63 is a valid double but
      // one too large for int64_t, and casting it would be undefined.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return Error::New(absl::StrFormat(
            "error decoding key %s: cannot decode double %g into an integer type", path, d));
      }
      *out = static_cast<int64_t>(d);
      return Error();
    }
    default:
      return TypeError(path, it, "an integer type");
  }
}

// Members absent from the document leave `out` as it was, so the caller passes a fresh payload.
Error DecodePayload(const std::string& path, const bson_iter_t& holder, MsgPayload* out) {
  bson_iter_t it;
  if (!bson_iter_recurse(&holder, &it))
    return Error::New("error decoding key " + path + ": corrupt document");
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    Error err;
    if (key == "content") {
      err = DecodeString(path + ".content", it, &out->content);
    } else if (key == "sender_face_url") {
      err = DecodeString(path + ".sender_face_url", it, &out->sender_face_url);
    } else if (key == "seq") {
      err = DecodeInt64(path + ".seq", it, &out->seq);
    }
    if (err) return err;
  }
  return Error();
}

Error DecodeEntry(const std::string& path, const bson_iter_t& holder, MsgEntryModel* out) {
  bson_iter_t it;
  if (!bson_iter_recurse(&holder, &it))
    return Error::New("error decoding key " + path + ": corrupt document");
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) != "msg") continue;
    const std::string msg_path = path + ".msg";
    if (IsNullish(it)) {
      out->msg.reset();
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      // Built separately and moved in when complete, so a repeated "msg" replaces the earlier one
      // and does not mix with its fields.
      MsgPayload payload;
      if (Error err = DecodePayload(msg_path, it, &payload)) return err;
      out->msg = std::move(payload);
    } else {
      return TypeError(msg_path, it, "a msgPayload");
    }
  }
  return Error();
}

Error DecodeEntries(const bson_iter_t& holder, std::vector<MsgEntryModel>* out) {
  // Drops entries of an earlier call or of a repeated "msgs" member.
  out->clear();
  if (IsNullish(holder)) return Error();
  if (!BSON_ITER_HOLDS_ARRAY(&holder)) return TypeError("msgs", holder, "a slice");
  bson_iter_t it;
  if (!bson_iter_recurse(&holder, &it)) return Error::New("error decoding key msgs: corrupt array");
  while (bson_iter_next(&it)) {
    // The number of entries stored so far is this entry's position, since each one read is pushed,
    // even a null one.
    const std::string path = absl::StrFormat("msgs.%d", out->size());
    MsgEntryModel entry;
    if (IsNullish(it)) {
      // A null entry holds no message; it keeps its position.
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      if (Error err = DecodeEntry(path, it, &entry)) return err;
    } else {
      return TypeError(path, it, "a msgEntryModel");
    }
    // For [null, {msg: ...}] the message lands at index 1, which is what the positions in backup
    // paths rely on.
    out->push_back(std::move(entry));
  }
  return Error();
}

}  // namespace

Error DecodeString(std::string_view path, const bson_iter_t& it, std::string* out) {
  if (IsNullish(it)) {
    out->clear();
    return Error();
  }
  if (!BSON_ITER_HOLDS_UTF8(&it)) return TypeError(path, it, "a string type");
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Assigned by length, so a zero byte inside the text does not cut it short.
  out->assign(s, len);
  return Error();
}

// Serializes the value as the only member of a small document and returns its bytes. The type is
// part of them, so int32 1 (11 bytes) and int64 1 (15 bytes) give different keys. Without a value
// the key is empty, which no stored value can produce.
std::string BsonValue::Key() const {
  bson_t doc;
  bson_init(&doc);
  std::string key;
  if (has_value() && bson_append_value(&doc, "", 0, &value_)) {
    key.assign(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  }
  bson_destroy(&doc);
  return key;
}

// The result points into the buffer of `doc` and is valid only while that document lives
// unchanged. Only embedded documents are entered, so a path through an array, such as
// "msgs.0.msg", finds nothing.
std::optional<std::string_view> NestedString(const bson_t& doc, std::string_view path) {
  DocView current{bson_get_data(&doc), doc.len};
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const bool last = dot == std::string_view::npos;

    bson_t level;
    if (!bson_init_static(&level, current.data, current.len)) return std::nullopt;
    bson_iter_t it, found;
    bool have = false;
    if (!bson_iter_init(&it, &level)) return std::nullopt;
    // Runs to the end without stopping at a match, so the last of repeated keys wins, as in the
    // decoders above.
    while (bson_iter_next(&it)) {
      if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == segment) {
        found = it;
        have = true;
      }
    }
    if (!have) return std::nullopt;
    if (last) {
      if (!BSON_ITER_HOLDS_UTF8(&found)) return std::nullopt;
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&found, &len);
      return std::string_view(s, len);
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&found)) return std::nullopt;
    // Narrows the view to the embedded document; for "a.b" the next round looks for "b" within the
    // bytes of "a".
    bson_iter_document(&found, &current.len, &current.data);
    start = dot + 1;
  }
}

// Run before decoding because `bson_iter_next` returns false both at the end and on corrupt data,
// so a damaged document would otherwise pass for a shorter one. With no flags set, keys that are
// empty or contain dots or dollar signs are accepted.
Error ValidateDocument(const bson_t& doc) {
  bson_error_t error;
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &error)) {
    return Error::New(absl::StrFormat("invalid BSON document: %s", error.message));
  }
  return Error();
}

Error DecodeMsgDoc(const bson_t& doc, MsgDoc* out) {
  if (Error err = ValidateDocument(doc)) return err;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error::New("invalid BSON document");
  bool have_id = false;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "_id") {
      out->id = BsonValue(*bson_iter_value(&it));
      have_id = true;
    } else if (key == "doc_id") {
      if (Error err = DecodeString("doc_id", it, &out->doc)) return err;
    } else if (key == "msgs") {
      if (Error err = DecodeEntries(it, &out->msgs)) return err;
    }
  }
  // Only `_id` is required; a missing "doc_id" or "msgs" leaves that member of `out` unchanged.
  if (!have_id) return Error::New("document has no _id");
  return Error();
}

}  // namespace sc::urlrewrite
