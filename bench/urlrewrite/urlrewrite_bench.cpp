// The URL rewrite job's dry run and apply over generated message and user documents, each next
// to a plain libmongoc loop that reads the same documents and makes the same writes without any
// processing (the database floor), in the same run.
//
//   urlrewrite_bench [msg_docs] [user_docs] [dry|batched]
//
// Defaults: 100000 of each; a third of each kind matches the old prefix. The apply is compared
// with two floors: the batched one makes the writes the job makes (per batch of the cursor, one
// insert of the backups and one bulk write of the updates); the other writes each document on its
// own (one insert and one update), the cost of an unbatched rewrite. With "dry" only the dry runs
// are measured, with "batched" the per-document floor is left out. The
// MongoDB settings come from the environment (MONGO_HOST, MONGO_PORT, MONGO_USERNAME,
// MONGO_PASSWORD, ...); the data lives in a database of its own, dropped at the end.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/urlrewrite/rewrite.h"
#include "internal/urlrewrite/runner.h"
#include "pkg/config/config.h"

namespace {

using sc::mongo::BsonPtr;
using sc::mongo::ScopedBson;

// The filters look for kOld, and kOther fails them, so it stands in documents that must stay
// unselected. kOld has 23 characters and kNew has 27, so each replacement makes a string 4 bytes
// longer.
const std::string kOld = "http://old.example.com/";
const std::string kNew = "https://cdn.example.net/im/";
const std::string kOther = "https://other.example.org/";

// The kind goes into byte 4 of an id. Index leaves that byte out, so document 7 decodes to 7 for
// either kind.
constexpr uint8_t kUserKind = 1;
constexpr uint8_t kMsgKind = 2;

// Marked noreturn, so callers can use a pointer or result straight after the check that calls
// this.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "urlrewrite_bench: %s\n", what.c_str());
  std::exit(1);
}

// ObjectIDs that carry the document's number, so that the floor finds its precomputed writes.
bson_oid_t Oid(uint8_t kind, uint32_t i) {
  bson_oid_t oid{};
  oid.bytes[0] = 0x65;
  oid.bytes[4] = kind;
  // The number is stored big-endian in the last four bytes, each cast keeping the low 8 bits. For
  // i = 258 bytes 8 to 11 are 0, 0, 1, 2, and Index gets back 1 * 256 + 2 = 258. The two functions
  // must change together.
  oid.bytes[8] = static_cast<uint8_t>(i >> 24);
  oid.bytes[9] = static_cast<uint8_t>(i >> 16);
  oid.bytes[10] = static_cast<uint8_t>(i >> 8);
  oid.bytes[11] = static_cast<uint8_t>(i);
  return oid;
}
uint32_t Index(const bson_oid_t& oid) {
  // Each byte is widened to uint32_t before the shift. Left as a byte it would be promoted to
  // signed int, and a value of 128 or more shifted by 24 would not fit.
  return (uint32_t{oid.bytes[8]} << 24) | (uint32_t{oid.bytes[9]} << 16) |
         (uint32_t{oid.bytes[10]} << 8) | uint32_t{oid.bytes[11]};
}

// Number 0 matches too, so n documents hold n / 3 matches rounded up: 33334 of 100000. The
// document makers and the floor's precomputed values both depend on this choice.
bool Matches(uint32_t i) { return i % 3 == 0; }

// An image message's content, members already in the order the rewrite writes them, so that the
// floor's precomputed new value is byte for byte what the job writes.
std::string Content(uint32_t i, const std::string& prefix) {
  // The prefix occurs twice, in thumbnail and in url, so moving from kOld to kNew makes this text
  // 8 bytes longer. The text must depend on nothing but i and prefix, because Pass rebuilds the
  // old and new values from them instead of reading the stored ones.
  return absl::StrCat(R"({"height":1920,"size":)", 100000 + i, R"(,"thumbnail":")", prefix, "img/",
                      i, R"(_t.jpg","url":")", prefix, "img/", i, R"(.jpg","width":1080})");
}
// The prefix comes first in the value, which is what the anchored patterns of PlainFilter and
// MsgFilter need.
std::string Avatar(uint32_t i, const std::string& prefix) {
  return absl::StrCat(prefix, "face/", i, ".png");
}

void AppendStr(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void AppendEntry(bson_t* array, int index, int64_t seq, const std::string& content,
                 const std::string& avatar, int type) {
  // BSON keys array elements by their decimal index, so the caller must pass 0, 1, 2 in order.
  const std::string key = std::to_string(index);
  bson_t entry, msg;
  bson_append_document_begin(array, key.c_str(), -1, &entry);
  bson_append_document_begin(&entry, "msg", -1, &msg);
  BSON_APPEND_INT64(&msg, "seq", seq);
  AppendStr(&msg, "content", content);
  AppendStr(&msg, "sender_face_url", avatar);
  BSON_APPEND_INT32(&msg, "content_type", type);
  BSON_APPEND_INT64(&msg, "send_time", 1714550400000 + seq);
  // A nested document has to be ended before its parent is appended to again, so msg closes before
  // is_read goes into entry.
  bson_append_document_end(&entry, &msg);
  BSON_APPEND_BOOL(&entry, "is_read", true);
  bson_append_document_end(array, &entry);
}

BsonPtr UserDoc(uint32_t i) {
  BsonPtr d = sc::mongo::NewDoc();
  bson_oid_t oid = Oid(kUserKind, i);
  BSON_APPEND_OID(d.get(), "_id", &oid);
  AppendStr(d.get(), "user_id", absl::StrCat("u", i));
  AppendStr(d.get(), "nickname", absl::StrCat("user ", i));
  // This is the one field that differs between matching and other users: user 3 gets the old
  // prefix, user 4 the other one.
  AppendStr(d.get(), "face_url", Avatar(i, Matches(i) ? kOld : kOther));
  BSON_APPEND_INT64(d.get(), "create_time", 1714550400000 + i);
  return d;
}

// Three entries; in a matching document the first content and the second avatar change.
BsonPtr MsgDoc(uint32_t i) {
  BsonPtr d = sc::mongo::NewDoc();
  bson_oid_t oid = Oid(kMsgKind, i);
  BSON_APPEND_OID(d.get(), "_id", &oid);
  AppendStr(d.get(), "doc_id", absl::StrCat("si_", i, "_", i + 1, ":0"));
  bson_t msgs;
  bson_append_array_begin(d.get(), "msgs", -1, &msgs);
  // Every document takes three consecutive sequence numbers: document 5 holds 16, 17 and 18. The
  // widening comes before the multiplication, so a large i does not wrap at 32 bits.
  const int64_t seq = int64_t{i} * 3;
  // For i = 3, entry 0 has the old prefix in its content and entry 1 has it in avatar number 4;
  // the remaining values keep kOther or carry no URL. The entry positions and the i + 1 are
  // repeated in Pass, so a change here must be made there as well.
  AppendEntry(&msgs, 0, seq + 1, Content(i, Matches(i) ? kOld : kOther), Avatar(i, kOther), 102);
  AppendEntry(&msgs, 1, seq + 2, absl::StrCat(R"({"content":"hello )", i, R"("})"),
              Avatar(i + 1, Matches(i) ? kOld : kOther), 101);
  AppendEntry(&msgs, 2, seq + 3, R"({"content":"ok"})", Avatar(i, kOther), 101);
  bson_append_array_end(d.get(), &msgs);
  return d;
}

// Inserts documents 0 to n - 1 in batches: 2500 go in as 1000, 1000 and 500, and n = 0 inserts
// nothing. The list holds bare pointers into docs, which owns the documents and so has to live
// until InsertMany returns.
void Seed(const sc::mongo::Database& db, const char* coll, uint32_t n, BsonPtr (*make)(uint32_t)) {
  constexpr uint32_t kBatch = 1000;
  for (uint32_t start = 0; start < n; start += kBatch) {
    std::vector<BsonPtr> docs;
    std::vector<const bson_t*> list;
    for (uint32_t i = start; i < std::min(n, start + kBatch); ++i) {
      docs.push_back(make(i));
      list.push_back(docs.back().get());
    }
    if (sc::Error err =
            db.collection(coll).InsertMany(sc::Context(), list, absl::InfiniteDuration())) {
      Die("seed " + std::string(coll) + ": " + err.message());
    }
  }
}

// The filters the job uses (same escaping, same shapes).
BsonPtr PlainFilter(const char* field) {
  BsonPtr f = sc::mongo::NewDoc();
  // The prefix contains dots, which unescaped would match any character. The caret ties the match
  // to the start of the field.
  const std::string pattern = "^" + sc::urlrewrite::EscapeRegexPrefix(kOld);
  bson_append_regex(f.get(), field, -1, pattern.c_str(), "");
  return f;
}
BsonPtr MsgFilter() {
  BsonPtr f = sc::mongo::NewDoc();
  // The content pattern stays unanchored because the URLs sit inside JSON text, while an avatar
  // URL starts its field. A matching document satisfies both branches of the $or but is returned
  // once, so it counts as one read.
  const std::string escaped = sc::urlrewrite::EscapeRegexPrefix(kOld);
  const std::string anchored = "^" + escaped;
  bson_t any, content, avatar;
  bson_append_array_begin(f.get(), "$or", -1, &any);
  bson_append_document_begin(&any, "0", -1, &content);
  bson_append_regex(&content, "msgs.msg.content", -1, escaped.c_str(), "");
  bson_append_document_end(&any, &content);
  bson_append_document_begin(&any, "1", -1, &avatar);
  bson_append_regex(&avatar, "msgs.msg.sender_face_url", -1, anchored.c_str(), "");
  bson_append_document_end(&any, &avatar);
  bson_append_array_end(f.get(), &any);
  return f;
}

// The floor: plain libmongoc, one client, no processing of what it reads.
class Floor {
 public:
  Floor(const std::string& uri, const std::string& db) : db_(db) {
    bson_error_t error;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &error);
    if (u == nullptr) Die(std::string("uri: ") + error.message);
    client_ = mongoc_client_new_from_uri(u);
    // The client keeps its own copy of the URI, so this one can be freed at once.
    mongoc_uri_destroy(u);
    mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
  }
  ~Floor() { mongoc_client_destroy(client_); }

  // Reads every document the eleven queries select; returns how many.
  int64_t Scan() { return Pass(Writes::kNone); }
  // Reads the same documents and writes the same backups and updates, from precomputed values,
  // one insert and one update per document.
  int64_t ApplyEach() { return Pass(Writes::kEach); }
  // The same writes per batch of the cursor (the job's batch size): one ordered insert of the
  // batch's backups, then one bulk write of its updates.
  int64_t ApplyBatched() { return Pass(Writes::kBatched); }

  // Drops the seeded collections (to seed them again).
  void DropSeeded() {
    for (const char* name : {"msg", "user"}) {
      mongoc_collection_t* coll = mongoc_client_get_collection(client_, db_.c_str(), name);
      bson_error_t error;
      mongoc_collection_drop(coll, &error);
      mongoc_collection_destroy(coll);
    }
  }

  // Removes the whole database, the seeded collections and floor_backups included, so it has to
  // come after the last pass and the last job run.
  void Drop() {
    mongoc_database_t* d = mongoc_client_get_database(client_, db_.c_str());
    bson_error_t error;
    mongoc_database_drop(d, &error);
    mongoc_database_destroy(d);
  }

 private:
  enum class Writes { kNone, kEach, kBatched };

  struct Change {
    std::string path, old_value, new_value;
  };
  struct DocChange {
    bson_oid_t id;
    std::vector<Change> changes;
  };

  int64_t Pass(Writes writes) {
    int64_t read = 0;
    for (const sc::urlrewrite::PlainTarget& t : sc::urlrewrite::kPlainTargets) {
      const bool user = std::string(t.collection) == "user";
      read += Each(t.collection, *PlainFilter(t.field), writes, [&](const bson_oid_t& id) {
        const uint32_t i = Index(id);
        return user ? std::vector<Change>{{"face_url", Avatar(i, kOld), Avatar(i, kNew)}}
                    : std::vector<Change>{};
      });
    }
    read += Each("msg", *MsgFilter(), writes, [&](const bson_oid_t& id) {
      const uint32_t i = Index(id);
      return std::vector<Change>{
          {"msgs.0.msg.content", Content(i, kOld), Content(i, kNew)},
          {"msgs.1.msg.sender_face_url", Avatar(i + 1, kOld), Avatar(i + 1, kNew)}};
    });
    return read;
  }

  // Reads what `filter` selects; writes the changes `changes_of` gives for each document, each
  // document on its own or per batch of the cursor.
  template <typename F>
  int64_t Each(const char* name, const bson_t& filter, Writes writes, F changes_of) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client_, db_.c_str(), name);
    ScopedBson opts;
    const size_t batch = sc::urlrewrite::kMaxUpdateStatements;
    if (writes == Writes::kBatched) BSON_APPEND_INT32(opts.get(), "batchSize", batch);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, opts.get(), nullptr);
    int64_t n = 0;
    std::vector<DocChange> held;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
      ++n;
      bson_iter_t it;
      if (writes != Writes::kNone && bson_iter_init_find(&it, doc, "_id") &&
          BSON_ITER_HOLDS_OID(&it)) {
        DocChange d{*bson_iter_oid(&it), changes_of(*bson_iter_oid(&it))};
        if (!d.changes.empty()) held.push_back(std::move(d));
      }
      if (writes == Writes::kEach || (writes == Writes::kBatched && n % batch == 0)) {
        Write(coll, name, held);
        held.clear();
      }
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) Die(std::string("floor find: ") + error.message);
    Write(coll, name, held);
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return n;
  }

  // One ordered insert of the documents' backups, then one ordered bulk write of their updates.
  void Write(mongoc_collection_t* coll, const char* name, const std::vector<DocChange>& held) {
    if (held.empty()) return;
    bson_error_t error;
    std::vector<BsonPtr> docs;
    std::vector<const bson_t*> list;
    const int64_t now = absl::ToUnixMillis(absl::Now());
    for (const DocChange& dc : held) {
      const bson_oid_t& id = dc.id;
      for (const Change& c : dc.changes) {
        BsonPtr d = sc::mongo::NewDoc();
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        BSON_APPEND_OID(d.get(), "_id", &oid);
        AppendStr(d.get(), "batch_id", "floor");
        BSON_APPEND_UTF8(d.get(), "collection", name);
        BSON_APPEND_OID(d.get(), "document_id", &id);
        AppendStr(d.get(), "field", c.path);
        AppendStr(d.get(), "old_value", c.old_value);
        AppendStr(d.get(), "new_value", c.new_value);
        BSON_APPEND_DATE_TIME(d.get(), "created_at", now);
        docs.push_back(std::move(d));
        list.push_back(docs.back().get());
      }
    }
    mongoc_collection_t* backups =
        mongoc_client_get_collection(client_, db_.c_str(), "floor_backups");
    ScopedBson opts;
    BSON_APPEND_BOOL(opts.get(), "ordered", true);
    if (!mongoc_collection_insert_many(backups, list.data(), list.size(), opts.get(), nullptr,
                                       &error)) {
      Die(std::string("floor insert: ") + error.message);
    }
    mongoc_collection_destroy(backups);
    ScopedBson ordered;
    BSON_APPEND_BOOL(ordered.get(), "ordered", true);
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(coll, ordered.get());
    for (const DocChange& dc : held) {
      ScopedBson filter, update;
      BSON_APPEND_OID(filter.get(), "_id", &dc.id);
      bson_t set;
      bson_append_document_begin(update.get(), "$set", -1, &set);
      for (const Change& c : dc.changes) AppendStr(&set, c.path.c_str(), c.new_value);
      bson_append_document_end(update.get(), &set);
      if (!mongoc_bulk_operation_update_one_with_opts(bulk, filter.get(), update.get(), nullptr,
                                                      &error)) {
        Die(std::string("floor update: ") + error.message);
      }
    }
    if (mongoc_bulk_operation_execute(bulk, nullptr, &error) == 0) {
      Die(std::string("floor update: ") + error.message);
    }
    mongoc_bulk_operation_destroy(bulk);
  }

  std::string db_;
  mongoc_client_t* client_ = nullptr;
};

struct Outcome {
  absl::Duration took;
  std::vector<std::string> lines;
};

Outcome RunJob(const sc::mongo::Database& db, const std::string& params_json) {
  auto params = sc::urlrewrite::DecodeParams(params_json);
  if (!params.ok()) Die(params.error().message());
  Outcome out;
  const absl::Time start = absl::Now();
  sc::urlrewrite::RunResult r = sc::urlrewrite::Run(
      sc::Context(), db, *params, {}, [&out](const std::string& l) { out.lines.push_back(l); });
  out.took = absl::Now() - start;
  if (r.err) Die("run: " + r.err.message());
  return out;
}

// The sum of "scanned=" over the summary lines.
int64_t Scanned(const std::vector<std::string>& lines) {
  int64_t total = 0;
  for (const std::string& l : lines) {
    const size_t at = l.find("] scanned=");
    // The marker is 10 characters long, so the number starts at + 10, and atoll stops at the first
    // non-digit: "] scanned=120 x" adds 120. Lines without the marker add nothing.
    if (at != std::string::npos) total += std::atoll(l.c_str() + at + 10);
  }
  return total;
}

void Row(const char* phase, int64_t docs, absl::Duration ours, absl::Duration floor) {
  const double o = absl::ToDoubleSeconds(ours);
  const double f = absl::ToDoubleSeconds(floor);
  // The last column is the job's time over the floor's: 3 s against 2 s prints 1.50, and above 1
  // the job is the slower one.
  std::printf("%-9s %9lld %10.2f %12.0f %10.2f %12.0f %7.2f\n", phase, static_cast<long long>(docs),
              o, static_cast<double>(docs) / o, f, static_cast<double>(docs) / f, o / f);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint32_t msgs = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 100000;
  const uint32_t users = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 100000;
  const bool dry_only = argc > 3 && std::string(argv[3]) == "dry";
  const bool skip_each = argc > 3 && std::string(argv[3]) == "batched";

  sc::config::Config cfg = sc::config::Load();
  cfg.business_mongo_database = absl::StrCat("bench_urlrewrite_", ::getpid());
  auto dbs = sc::mongo::Connect(sc::Context(), sc::startup::MongoOptionsFor(cfg));
  if (!dbs.ok()) Die("connect: " + dbs.error().message());
  const sc::mongo::Database& db = dbs->business_db;
  Floor floor(sc::startup::MongoOptionsFor(cfg).URI(), cfg.business_mongo_database);

  std::printf("seeding %u msg documents (3 entries each) and %u user documents, a third matching\n",
              msgs, users);
  const absl::Time seed_start = absl::Now();
  Seed(db, "msg", msgs, MsgDoc);
  Seed(db, "user", users, UserDoc);
  std::printf("seeded in %.1f s\n\n", absl::ToDoubleSeconds(absl::Now() - seed_start));

  const std::string prefixes =
      absl::StrCat(R"("oldPrefix":")", kOld, R"(","newPrefix":")", kNew, R"(")");

  // Dry runs twice each, alternating, keeping the better time of each.
  absl::Duration dry = absl::InfiniteDuration(), dry_floor = absl::InfiniteDuration();
  int64_t dry_docs = 0;
  for (int round = 0; round < 2; ++round) {
    const absl::Time f0 = absl::Now();
    const int64_t floor_docs = floor.Scan();
    dry_floor = std::min(dry_floor, absl::Now() - f0);
    Outcome o = RunJob(db, "{" + prefixes + "}");
    dry = std::min(dry, o.took);
    dry_docs = Scanned(o.lines);
    if (dry_docs != floor_docs)
      Die(absl::StrCat("dry run read ", dry_docs, ", floor ", floor_docs));
  }

  std::printf("%-9s %9s %10s %12s %10s %12s %7s\n", "phase", "docs", "ours s", "ours docs/s",
              "floor s", "floor docs/s", "ratio");
  Row("dry-run", dry_docs, dry, dry_floor);

  if (!dry_only) {
    Outcome apply = RunJob(db, R"({"mode":"apply","batchId":"bench",)" + prefixes + "}");
    const int64_t apply_docs = Scanned(apply.lines);
    Outcome rollback = RunJob(db, R"({"mode":"rollback","batchId":"bench"})");
    // Times one floor pass, which must read what the job read.
    auto timed = [&](const char* floor_name, auto pass) {
      const absl::Time start = absl::Now();
      const int64_t read = pass();
      const absl::Duration took = absl::Now() - start;
      if (read != apply_docs)
        Die(absl::StrCat("apply read ", apply_docs, ", ", floor_name, " ", read));
      return took;
    };
    const absl::Duration batched_floor =
        timed("batched floor", [&] { return floor.ApplyBatched(); });
    Row("apply", apply_docs, apply.took, batched_floor);
    std::printf("%-9s %9lld %10.2f   (no floor: restores the apply run)\n", "rollback",
                static_cast<long long>(apply_docs), absl::ToDoubleSeconds(rollback.took));
    if (!skip_each) {
      // The floor of one insert and one update per document, on a fresh seed.
      floor.DropSeeded();
      Seed(db, "msg", msgs, MsgDoc);
      Seed(db, "user", users, UserDoc);
      const absl::Duration each_floor =
          timed("floor per document", [&] { return floor.ApplyEach(); });
      Row("apply/doc", apply_docs, apply.took, each_floor);
    }
  }
  std::printf("\ndocs: documents the queries selected and the pass read (changed in apply: all)\n");

  floor.Drop();
  sc::mongo::Disconnect(*dbs);
  return 0;
}
