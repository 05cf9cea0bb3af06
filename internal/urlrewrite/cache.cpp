/*
 * Turns the backup records of one batch into Redis keys and deletes those keys. Records are first
 * reduced to a map from message document id to changed positions; each of those documents is then
 * read once as it stands now, and the `seq` found at a position completes a key. The delete comes
 * last, so a failure while reading or decoding returns before Redis is touched.
 */
#include "internal/urlrewrite/cache.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>

#include "internal/store/model/object_id.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/document.h"
#include "internal/urlrewrite/redis.h"
#include "internal/urlrewrite/runner.h"

namespace sc::urlrewrite {
namespace {

// The members of a backup record that the invalidation reads.
struct BackupDoc {
  BsonValue document_id;
  std::string field;
};

// Accepts a record that lacks either member: `field` then stays empty, which `ParseMsgFieldIndex`
// turns into no position. `document_id` may be of any BSON type here, since the caller picks out
// the ObjectIDs. If a member is repeated, the last one wins.
Error DecodeBackupDoc(const bson_t& doc, BackupDoc* out) {
  if (Error err = ValidateDocument(doc)) return err;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error::New("invalid BSON document");
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "document_id") {
      out->document_id = BsonValue(*bson_iter_value(&it));
    } else if (key == "field") {
      if (Error err = DecodeString(key, it, &out->field)) return err;
    }
  }
  return Error();
}

// Closes a connection opened for this run alone when the run ends.
class OwnClientCloser {
 public:
  // Null is allowed and means there is nothing to close, which is the case when the run uses the
  // shared client.
  explicit OwnClientCloser(std::shared_ptr<redis::Client> c) : client_(std::move(c)) {}
  ~OwnClientCloser() {
    if (client_) client_->Close();
  }
  // A copy would close the same connection a second time.
  OwnClientCloser(const OwnClientCloser&) = delete;
  OwnClientCloser& operator=(const OwnClientCloser&) = delete;

 private:
  std::shared_ptr<redis::Client> client_;
};

}  // namespace

// Splits the whole path at its dots before judging it: "msgs.12.msg.content" gives four parts and
// 12, while "msgs.12.msg" has three and gives none. The third part is not compared here; the query
// in `InvalidateBatchCache` already demands "msg" there.
std::optional<int64_t> ParseMsgFieldIndex(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() < 4 || parts[0] != "msgs") return std::nullopt;
  // A decimal integer as strconv-style parsing takes it: one optional sign, then digits only.
  std::string_view digits = parts[1];
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign, or nothing between two dots, is not a number.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed without its sign into 64 unsigned bits, because the magnitude of INT64_MIN is one more
  // than INT64_MAX and would not fit a signed value.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // Returned directly: 9223372036854775808 has no positive int64_t to negate.
  if (magnitude == kMaxPositive + 1) return INT64_MIN;
  return -static_cast<int64_t>(magnitude);
}

// Searches from the right, so colons inside the conversation survive: "a:b:7" becomes "a:b", while
// ":7" is returned whole.
std::string TrimDocIDSuffix(std::string_view doc_id) {
  const size_t colon = doc_id.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(doc_id);
  return std::string(doc_id.substr(0, colon));
}

std::vector<std::string> DeduplicateStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  // Holds views into `in`, which must stay unchanged until the loop ends.
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

Error InvalidateBatchCache(const Context& ctx, const BusinessDatabase& db, const RedisConfig& redis,
                           const Params& p, const LogFunc& log) {
  // Checked before the database is read, and required even when a shared client is given.
  if (redis.addr.empty()) return Error::New("REDIS_ADDR is not configured");

  mongo::ScopedBson filter;
  mongo::AppendString(filter.get(), "batch_id", p.batch_id);
  mongo::AppendString(filter.get(), "collection", kMsgCollection);
  // Selects changes inside an entry's message: "msgs.3.msg.content" matches, "msgs.3.other" does
  // not.
  bson_append_regex(filter.get(), "field", -1, R"(^msgs\.\d+\.msg\.)", "");

  // Positions changed per message document, keyed by its id in hexadecimal.
  std::map<std::string, std::set<int64_t>> positions;
  // Keeps a decoding error apart from a cursor error. `Find` returns both the same way, so this
  // one is tested first and goes back without the "find backup docs" prefix.
  Error decode_failed;
  Error err = db.collection(kBackupCollection)
                  ->Find(ctx, *filter.get(), {}, [&](const bson_t& doc) -> Error {
                    BackupDoc record;
                    if (Error bad = DecodeBackupDoc(doc, &record)) {
                      decode_failed = bad.Wrap("decode backup doc");
                      return decode_failed;
                    }
                    const bson_value_t& id = record.document_id.get();
                    // Message documents are looked up by ObjectID below, so a record with another
                    // kind of id is skipped without an error.
                    if (id.value_type != BSON_TYPE_OID) return Error();
                    std::optional<int64_t> index = ParseMsgFieldIndex(record.field);
                    if (!index) return Error();
                    positions[mongo::FromBsonOID(id.value.v_oid).Hex()].insert(*index);
                    return Error();
                  });
  if (decode_failed) return decode_failed;
  // A cursor that broke left records unread: go no further on part of the batch.
  if (err) return err.Wrap("find backup docs");

  const std::shared_ptr<const BusinessCollection> msgs = db.collection(kMsgCollection);
  std::vector<std::string> keys;
  // A position with several changed fields is in its set once, and each document is fetched once
  // however many records name it.
  for (const auto& [hex, indexes] : positions) {
    std::optional<model::ObjectID> oid = model::ObjectID::FromHex(hex);
    if (!oid) {
      return Error::Format("parse object id %s: the provided hex string is not a valid ObjectID",
                           hex);
    }
    mongo::ScopedBson by_id;
    mongo::AppendIDFilter(by_id.get(), *oid);
    auto found = msgs->FindOne(ctx, *by_id.get());
    if (!found.ok()) return found.error().Wrapf("find msg doc %s", hex);
    // A document that is gone ends the run with an error; it is not skipped.
    if (!found->has_value()) return mongo::kErrNoDocuments.Wrapf("find msg doc %s", hex);
    MsgDoc doc;
    if (Error bad = DecodeMsgDoc(*found->value(), &doc)) return bad.Wrapf("find msg doc %s", hex);
    const std::string conversation = TrimDocIDSuffix(doc.doc);
    // The document has an empty or null `doc_id`, so no key can be formed.
    if (conversation.empty()) continue;
    for (int64_t i : indexes) {
      // The array may be shorter now than when the backup was written. Null entries keep their
      // place in `doc.msgs`, so the index still points at the right message.
      if (i < 0 || i >= static_cast<int64_t>(doc.msgs.size())) continue;
      const std::optional<MsgPayload>& msg = doc.msgs[static_cast<size_t>(i)].msg;
      // A null `seq` decodes as 0, so this also drops messages without a usable number.
      if (!msg || msg->seq <= 0) continue;
      // With `doc_id` "a:b:7" and `seq` 42 the key is "MSG_CACHE:a:b:42".
      keys.push_back("MSG_CACHE:" + conversation + ":" + std::to_string(msg->seq));
    }
  }
  keys = DeduplicateStrings(keys);
  // Returns before a connection is opened, as there is nothing to delete.
  if (keys.empty()) {
    Logf(log, "invalidate-cache complete, batch_id=%s keys=0", p.batch_id);
    return Error();
  }

  std::shared_ptr<redis::Client> client = redis.client;
  // Stays null when the shared client is used, so that `closer` leaves that client open for its
  // other users.
  std::shared_ptr<redis::Client> own;
  if (!client) {
    auto opened = NewRedisClient(ctx, redis.addr, redis.username, redis.password);
    if (!opened.ok()) return opened.error().Wrap("connect redis");
    own = *opened;
    client = own;
  }
  // Declared before the delete so that an own connection is closed on the error return as well.
  OwnClientCloser closer(own);
  auto deleted = client->Del(ctx, keys);
  if (!deleted.ok()) return deleted.error().Wrap("redis del");
  Logf(log, "invalidate-cache complete, batch_id=%s keys=%d", p.batch_id, keys.size());
  return Error();
}

}  // namespace sc::urlrewrite
