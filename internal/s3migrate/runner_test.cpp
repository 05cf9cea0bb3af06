/*
 * Tests the migration run without a database or a storage service. FakeCollection keeps BSON
 * documents in memory in place of the collection `s3`, FakeCopier and SharedCopier replace the
 * copy step, and Lines gathers the log. A run test fills the collection, sets failure switches,
 * calls the run, and then compares the returned error, the log lines and the engine the records
 * end up with. The switches are set before the run, since the fakes read them while it is under
 * way. Gate holds copies back to show that several are under way at once.
 */
#include "internal/s3migrate/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/errors/testing.h"

namespace sc::s3migrate {
namespace {

// `s3` in memory, matching filters by string equality of their members, with a failure switch
// per operation.
class FakeCollection final : public ObjectCollection {
 public:
  // Each record gets a fresh integer `_id`, and its key is `k/` plus the name, the form that the
  // copiers' `fail` sets and the expected error texts rely on. An empty content type leaves the
  // member out, so decoding without it is covered too.
  void Add(const std::string& name, const std::string& engine, int64_t size = 1,
           const std::string& content_type = "") {
    mongo::BsonPtr doc = mongo::NewDoc();
    BSON_APPEND_INT64(doc.get(), "_id", next_id_++);
    mongo::AppendString(doc.get(), "name", name);
    mongo::AppendString(doc.get(), "engine", engine);
    mongo::AppendString(doc.get(), "key", "k/" + name);
    BSON_APPEND_INT64(doc.get(), "size", size);
    if (!content_type.empty()) mongo::AppendString(doc.get(), "content_type", content_type);
    docs_.push_back(std::move(doc));
  }
  // Takes a document as it stands, for records that Add cannot make, such as one whose `size` has
  // the wrong type.
  void AddDoc(mongo::BsonPtr doc) { docs_.push_back(std::move(doc)); }

  // Returns the engine of the first record with that name in the order of adding. Where a name was
  // added under `minio` and later under `aws`, it speaks of the earlier record; an unknown name
  // gives an empty text.
  std::string EngineOf(const std::string& name) const {
    for (const auto& d : docs_) {
      if (Str(*d, "name") == name) return Str(*d, "engine");
    }
    return "";
  }

  // Serves two kinds of call, told apart by the filter: one with a name checks a single record,
  // one without counts a whole engine. Each kind has its own failure switch and its own trace for
  // the tests.
  Result<int64_t> Count(const Context& ctx, const bson_t& filter, int64_t limit) const override {
    if (Error err = ctx.Err()) return err;
    const std::string name = Str(filter, "name");
    if (name.empty()) {
      ++source_counts;
      if (count_err) return count_err;
    } else {
      count_limits.push_back(limit);
      if (exists_fail.count(name)) return Error::New("count timed out");
    }
    int64_t n = 0;
    const Parsed parsed = Parse(filter);
    for (const auto& d : docs_) n += Matches(*d, parsed) ? 1 : 0;
    // A positive limit caps the result, so 3 matches with a limit of 1 give 1; a limit of 0 gives
    // the full number.
    return limit > 0 && n > limit ? limit : n;
  }

  // A `$in` on the name marks a batch's skip query; any other filter is the walk over the source
  // records. One name in `exists_fail` fails the entire skip query, and Count then fails for that
  // same name, so checking one by one singles out the record at fault.
  Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
             const std::function<Error(const bson_t&)>& each) const override {
    if (Error err = ctx.Err()) return err;
    if (HasIn(filter, "name")) {
      ++dest_finds;
      if (dest_find_err) return dest_find_err;
      for (const std::string& name : InValues(filter, "name")) {
        if (exists_fail.count(name)) return Error::New("query timed out");
      }
    } else {
      batch_size = options.batch_size;
      if (find_err) return find_err;
    }
    // The matches are copied before the first callback, because a callback can set off a batch,
    // and a batch's switch replaces documents in `docs_` while this loop is still delivering.
    std::vector<mongo::BsonPtr> hits;
    const Parsed parsed = Parse(filter);
    for (const auto& d : docs_) {
      if (Matches(*d, parsed)) hits.push_back(mongo::CopyDoc(*d));
    }
    int delivered = 0;
    for (const auto& d : hits) {
      // Checked before each delivery: with 2, two documents arrive and the error comes in place of
      // the third. The default of -1 equals no count of deliveries.
      if (delivered == break_after) return Error::New("cursor killed");
      if (Error err = each(*d)) return err;
      ++delivered;
      // Looked at after the callback as well, so a cancellation made during it ends the walk at
      // that document.
      if (Error err = ctx.Err()) return err;
    }
    return Error();
  }

  // Changes the first match and stops, even if more records fit the filter. `update_fail` is
  // looked up by the name in the filter, unlike in UpdateMany, which looks at the names of the
  // matching documents.
  Result<mongo::UpdateResult> UpdateOne(const Context& ctx, const bson_t& filter,
                                        const bson_t& update) const override {
    if (Error err = ctx.Err()) return err;
    const std::string name = Str(filter, "name");
    if (update_fail.count(name)) return Error::New("write conflict");
    const std::string engine = SetTo(update);
    const Parsed parsed = Parse(filter);
    mongo::UpdateResult r;
    for (auto& d : docs_) {
      if (!Matches(*d, parsed)) continue;
      SetEngine(d, engine);
      r.matched = r.modified = 1;
      break;
    }
    return r;
  }

  Result<mongo::UpdateResult> UpdateMany(const Context& ctx, const bson_t& filter,
                                         const bson_t& update) const override {
    if (Error err = ctx.Err()) return err;
    // Counted before the failure switches, so a write that is refused on purpose is included.
    ++update_manys;
    if (update_many_err) return update_many_err;
    const std::string engine = SetTo(update);
    const Parsed parsed = Parse(filter);
    mongo::UpdateResult r;
    // Two passes make the write all or nothing: the first only looks for a record in
    // `update_fail`, the second changes. After such a failure the records still have their old
    // engine and can be retried one at a time.
    for (auto& d : docs_) {
      if (!Matches(*d, parsed)) continue;
      if (update_fail.count(Str(*d, "name"))) return Error::New("write conflict");
    }
    for (auto& d : docs_) {
      if (!Matches(*d, parsed)) continue;
      SetEngine(d, engine);
      ++r.matched;
      ++r.modified;
    }
    return r;
  }

  Result<bool> HasEngineNameIndex(const Context& ctx) const override {
    if (Error err = ctx.Err()) return err;
    return has_index;
  }

  // An Error that was not assigned counts as no error, so these switches are off until a test sets
  // them.
  Error count_err;
  Error find_err;
  Error dest_find_err;    // fails the batch's skip check
  Error update_many_err;  // fails the batch's switch
  bool has_index = true;
  // Mutable, like the other traces and the documents, because the interface's operations are const
  // and still have to note calls and change records.
  mutable int update_manys = 0;
  mutable int dest_finds = 0;
  // How many documents a cursor delivers before it breaks; negative for one that does not break.
  int break_after = -1;
  // Names whose lookup fails, in the batch's skip query and in the single count alike.
  std::set<std::string> exists_fail;
  // Names whose switch fails, in the batch's write and in the single one alike.
  std::set<std::string> update_fail;
  mutable int source_counts = 0;
  // The limits given with the counts of single names; the length tells how many such counts were
  // made.
  mutable std::vector<int64_t> count_limits;
  // The cursor batch size of the latest walk over the source records; a skip query does not touch
  // it.
  mutable int32_t batch_size = 0;

 private:
  // An absent member and one that is not a text both give an empty string, so the callers need no
  // error path.
  static std::string Str(const bson_t& doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
    return bson_iter_utf8(&it, nullptr);
  }
  // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile in a
  // function that returns a string.
  static std::string SetTo(const bson_t& update) {
    bson_iter_t it, set;
    EXPECT_TRUE(bson_iter_init_find(&it, &update, "$set") && bson_iter_recurse(&it, &set));
    EXPECT_TRUE(bson_iter_find(&set, "engine"));
    return bson_iter_utf8(&set, nullptr);
  }
  // Builds a new document without `engine` and appends the new value, because a BSON text of
  // another length cannot be overwritten in place. The copy function expects a target that is
  // already initialised, which NewDoc provides. `engine` ends up as the last member.
  static void SetEngine(mongo::BsonPtr& d, const std::string& engine) {
    mongo::BsonPtr next = mongo::NewDoc();
    bson_copy_to_excluding_noinit(d.get(), next.get(), "engine", nullptr);
    mongo::AppendString(next.get(), "engine", engine);
    d = std::move(next);
  }
  // Whether the filter's member `key` is a `{$in: [...]}`.
  static bool HasIn(const bson_t& filter, const char* key) {
    bson_iter_t it, op;
    return bson_iter_init_find(&it, &filter, key) && BSON_ITER_HOLDS_DOCUMENT(&it) &&
           bson_iter_recurse(&it, &op) && bson_iter_find(&op, "$in");
  }
  // The texts and integers of the filter's `{key: {$in: [...]}}`, as texts.
  static std::vector<std::string> InValues(const bson_t& filter, const char* key) {
    std::vector<std::string> out;
    bson_iter_t it, op, arr;
    if (!bson_iter_init_find(&it, &filter, key) || !bson_iter_recurse(&it, &op) ||
        !bson_iter_find(&op, "$in") || !bson_iter_recurse(&op, &arr)) {
      return out;
    }
    while (bson_iter_next(&arr)) out.push_back(ValueText(arr));
    return out;
  }
  // The `#` keeps the integer 7 and the text `7` apart, as `#7` and `7`. Other types become `?`,
  // which Matches refuses.
  static std::string ValueText(const bson_iter_t& it) {
    if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
    if (BSON_ITER_HOLDS_INT64(&it)) return "#" + std::to_string(bson_iter_int64(&it));
    return "?";
  }
  // A filter as the fake reads it: per member, the texts (and integers) it accepts.
  using Parsed = std::vector<std::pair<std::string, std::set<std::string>>>;
  // Reads the filter once per operation, so a `$in` of a thousand names becomes one set that is
  // looked up per document and not a list scanned again for each. A plain value becomes a set of
  // one; a document without `$in` gives an empty set and matches nothing.
  static Parsed Parse(const bson_t& filter) {
    Parsed out;
    bson_iter_t it;
    bson_iter_init(&it, &filter);
    while (bson_iter_next(&it)) {
      std::set<std::string> accepted;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        for (std::string& v : InValues(filter, bson_iter_key(&it))) accepted.insert(std::move(v));
      } else {
        accepted.insert(ValueText(it));
      }
      out.emplace_back(bson_iter_key(&it), std::move(accepted));
    }
    return out;
  }
  // Equality of texts and integers, and `$in` of them.
  static bool Matches(const bson_t& doc, const Parsed& filter) {
    // The members are joined by "and", so the first miss decides, and a document that lacks a
    // member does not match.
    for (const auto& [key, accepted] : filter) {
      bson_iter_t field;
      if (!bson_iter_init_find(&field, &doc, key.c_str())) return false;
      const std::string have = ValueText(field);
      if (have == "?" || !accepted.contains(have)) return false;
    }
    return true;
  }

  mutable std::vector<mongo::BsonPtr> docs_;
  int64_t next_id_ = 1;
};

// What one copy was asked to do. Endpoints and regions are read from the presigning clients, so a
// test sees what the run really built them with.
struct CopyCall {
  std::string src_endpoint, src_region, src_bucket, dst_endpoint, dst_region, dst_bucket;
  ObjectRecord rec;
};

// Records copies; fails those whose key is in `fail`.
struct FakeCopier {
  std::vector<CopyCall> calls;
  std::set<std::string> fail;
  std::function<void()> during;  // runs inside every copy

  // The returned step refers to this object, so the copier must outlive the run. It takes no lock
  // and so fits runs with a concurrency of 1; SharedCopier serves the others.
  CopyFunc Func() {
    return [this](const Context& ctx, const s3::PresignClient& src, const std::string& src_bucket,
                  const s3::PresignClient& dst, const std::string& dst_bucket,
                  const ObjectRecord& rec) -> Error {
      // The call is noted before `during` runs, so a hook that reads `calls.size()` counts the
      // copy it runs in. The context is looked at afterwards, which lets a hook cancel the run and
      // fail this very copy.
      calls.push_back({src.endpoint(), src.region(), src_bucket, dst.endpoint(), dst.region(),
                       dst_bucket, rec});
      if (during) during();
      if (Error err = ctx.Err()) return err.Wrap("upload");
      if (fail.count(rec.key)) return Error::Format("source object not found: %s", rec.key);
      return Error();
    };
  }
};

// Passes the validation as it stands. Regions and tuning parameters keep their defaults, so a run
// copies one object at a time unless the test says otherwise.
Params ValidParams() {
  Params p;
  p.source_engine = "minio";
  p.source_endpoint = "http://src.local:9000";
  p.source_bucket = "old";
  p.source_access_key = "src-access";
  p.source_secret_key = "src-secret";
  p.dest_engine = "aws";
  p.dest_endpoint = "http://dst.local:9000";
  p.dest_bucket = "new";
  p.dest_access_key = "dst-access";
  p.dest_secret_key = "dst-secret";
  return p;
}

// Records obj0, obj1, ... of the source engine, whose objects' copies fail where `fails` says.
void AddObjects(FakeCollection& coll, FakeCopier& copier, int records,
                const std::function<bool(int)>& fails) {
  for (int i = 0; i < records; ++i) {
    const std::string name = "obj" + std::to_string(i);
    coll.Add(name, "minio");
    // The key has to equal the one that Add builds from the same name, or the copy would succeed.
    if (fails(i)) copier.fail.insert("k/" + name);
  }
}

// Keeps the lines in order without a lock, which holds because a run logs from its own thread
// only. It must outlive the function it hands out.
struct Lines {
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Each case starts from valid parameters and changes them; where two rules are broken at once, the
// expected text shows which check comes first. A valid case expects the empty message of an Error
// that holds none.
TEST(ValidateParamsTest, TextsInOrder) {
  struct Case {
    const char* what;
    std::function<void(Params&)> change;
    std::string want;  // empty: valid
  };
  const std::string k_source =
      "source S3 config (endpoint, bucket, accessKey, secretKey) is required";
  const std::string k_dest = "dest S3 config (endpoint, bucket, accessKey, secretKey) is required";
  const Case cases[] = {
      {"complete", [](Params&) {}, ""},
      {"no regions needed", [](Params& p) { p.source_region = p.dest_region = ""; }, ""},
      {"everything empty", [](Params& p) { p = Params(); }, "sourceEngine is required"},
      {"no source engine", [](Params& p) { p.source_engine = ""; }, "sourceEngine is required"},
      {"no dest engine, no source settings",
       [](Params& p) {
         p.dest_engine = "";
         p.source_endpoint = "";
       },
       "destEngine is required"},
      {"equal engines before any S3 setting",
       [](Params& p) {
         // Only the two equal engines are set, so the S3 settings are missing as well, and the
         // expected text proves that the engines are compared first.
         Params empty;
         empty.source_engine = empty.dest_engine = p.source_engine;
         p = empty;
       },
       "sourceEngine and destEngine must be different"},
      {"engines differing in case only", [](Params& p) { p.dest_engine = "MINIO"; }, ""},
      {"no source endpoint", [](Params& p) { p.source_endpoint = ""; }, k_source},
      {"no source bucket", [](Params& p) { p.source_bucket = ""; }, k_source},
      {"no source access key", [](Params& p) { p.source_access_key = ""; }, k_source},
      {"no source secret, no dest bucket",
       [](Params& p) {
         // Breaks both sides, to show that the source is checked before the destination.
         p.source_secret_key = "";
         p.dest_bucket = "";
       },
       k_source},
      {"no dest endpoint", [](Params& p) { p.dest_endpoint = ""; }, k_dest},
      {"no dest bucket", [](Params& p) { p.dest_bucket = ""; }, k_dest},
      {"no dest access key", [](Params& p) { p.dest_access_key = ""; }, k_dest},
      {"no dest secret", [](Params& p) { p.dest_secret_key = ""; }, k_dest},
      {"dest settings before tuning",
       [](Params& p) {
         // Breaks a required setting and a range; the required setting has to win.
         p.dest_secret_key = "";
         p.concurrency = 0;
       },
       k_dest},
      {"concurrency 0", [](Params& p) { p.concurrency = 0; },
       "concurrency must be between 1 and 64, not 0"},
      {"concurrency 65", [](Params& p) { p.concurrency = 65; },
       "concurrency must be between 1 and 64, not 65"},
      {"concurrency 64", [](Params& p) { p.concurrency = 64; }, ""},
      {"negative threshold", [](Params& p) { p.multipart_threshold = -1; },
       "multipartThreshold must not be negative"},
      {"part below 5 MiB", [](Params& p) { p.part_size = s3::kMinPartSize - 1; },
       "partSize must be between 5242880 and 5368709120 bytes, not 5242879"},
      {"part of 5 MiB", [](Params& p) { p.part_size = s3::kMinPartSize; }, ""},
      {"negative object rate", [](Params& p) { p.max_objects_per_second = -0.5; },
       "maxObjectsPerSecond must not be negative"},
      {"object rate not a number", [](Params& p) { p.max_objects_per_second = std::nan(""); },
       "maxObjectsPerSecond must not be negative"},
      {"negative byte rate", [](Params& p) { p.max_bytes_per_second = -1; },
       "maxBytesPerSecond must not be negative"},
      {"fractional object rate", [](Params& p) { p.max_objects_per_second = 0.5; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params p = ValidParams();
    c.change(p);
    Error err = ValidateParams(p);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(DecodeParamsTest, Members) {
  struct Case {
    const char* what;
    std::string text;
    std::string err;  // empty: decodes
    std::string source_engine, dest_secret_key, source_region;
  };
  const Case cases[] = {
      {"lower camel case",
       R"({"sourceEngine":"minio","destSecretKey":"k","sourceRegion":"eu-west-1"})", "", "minio",
       "k", "eu-west-1"},
      {"any letter case", R"({"SOURCEENGINE":"minio","destsecretkey":"k"})", "", "minio", "k", ""},
      {"unknown members ignored", R"({"sourceEngine":"minio","extra":[1,{"a":2}]})", "", "minio",
       "", ""},
      {"null members leave fields empty", R"({"sourceEngine":null})", "", "", "", ""},
      {"null text", "null", "", "", "", ""},
      {"empty text", "", "EOF", "", "", ""},
      {"blank text", "  \n", "EOF", "", "", ""},
      {"wrong type", R"({"sourceEngine":7})",
       "json: cannot unmarshal number into Go struct field Params.sourceEngine of type string", "",
       "", ""},
      {"not an object", R"(["minio"])", "json: cannot unmarshal array into Go value of type Params",
       "", "", ""},
      {"malformed", R"({"sourceEngine":"minio",})",
       "invalid character '}' looking for beginning of object key string", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Params> p = DecodeParams(c.text);
    // A result that holds a value gives an empty error text here, so one comparison covers the
    // cases that decode and those that fail.
    EXPECT_EQ(p.error().message(), c.err);
    if (!p.ok()) continue;
    EXPECT_EQ(p->source_engine, c.source_engine);
    EXPECT_EQ(p->dest_secret_key, c.dest_secret_key);
    EXPECT_EQ(p->source_region, c.source_region);
  }
}

// Absent and null members must leave the defaults of Params, while an explicit 0 must come through
// unchanged. A number given as a text is refused and not converted.
TEST(DecodeParamsTest, TuningMembers) {
  Result<Params> given =
      DecodeParams(R"({"concurrency":8,"multipartThreshold":104857600,"partSize":8388608,)"
                   R"("maxObjectsPerSecond":2.5,"maxBytesPerSecond":1000000})");
  ASSERT_OK(given) << given.error().message();
  EXPECT_EQ(given->concurrency, 8);
  EXPECT_EQ(given->multipart_threshold, 104857600);
  EXPECT_EQ(given->part_size, 8388608);
  EXPECT_EQ(given->max_objects_per_second, 2.5);
  EXPECT_EQ(given->max_bytes_per_second, 1000000);

  for (const char* text : {R"({"sourceEngine":"minio"})", R"({"concurrency":null})"}) {
    SCOPED_TRACE(text);
    Result<Params> defaults = DecodeParams(text);
    ASSERT_OK(defaults) << defaults.error().message();
    EXPECT_EQ(defaults->concurrency, 1);
    EXPECT_EQ(defaults->multipart_threshold, 0);
    EXPECT_EQ(defaults->max_objects_per_second, 0);
  }
  Result<Params> zero = DecodeParams(R"({"concurrency":0})");
  ASSERT_OK(zero);
  EXPECT_EQ(zero->concurrency, 0) << "an explicit 0 is refused by the validation, not defaulted";
  EXPECT_FALSE(DecodeParams(R"({"concurrency":"8"})").ok());
}

// The good record stores `size` as a 32-bit integer, which has to widen to 64 bits, and carries a
// member the job does not know. The bad one stores it as a text, which has to fail with an error
// that names the member.
TEST(DecodeObjectRecordTest, StrictTypes) {
  mongo::BsonPtr good = mongo::NewDoc();
  mongo::AppendString(good.get(), "name", "n1");
  mongo::AppendString(good.get(), "engine", "minio");
  mongo::AppendString(good.get(), "key", "a/b c.png");
  BSON_APPEND_INT32(good.get(), "size", 42);
  mongo::AppendString(good.get(), "content_type", "image/png");
  mongo::AppendString(good.get(), "other", "ignored");
  Result<ObjectRecord> rec = DecodeObjectRecord(*good);
  ASSERT_OK(rec) << rec.error().message();
  EXPECT_EQ(rec->name, "n1");
  EXPECT_EQ(rec->engine, "minio");
  EXPECT_EQ(rec->key, "a/b c.png");
  EXPECT_EQ(rec->size, 42);
  EXPECT_EQ(rec->content_type, "image/png");

  mongo::BsonPtr bad = mongo::NewDoc();
  mongo::AppendString(bad.get(), "name", "n2");
  mongo::AppendString(bad.get(), "size", "42");
  Result<ObjectRecord> failed = DecodeObjectRecord(*bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("size"), std::string::npos) << failed.error().message();
}

// `a` exists under both engines and `b` under the source alone, so a lookup that ignored the
// engine would wrongly find `b`.
TEST(ObjectExistsInDestTest, CountsOneRecordOfTheDestinationEngine) {
  FakeCollection coll;
  coll.Add("a", "minio");
  coll.Add("a", "aws");
  coll.Add("a2", "aws");
  coll.Add("b", "minio");
  struct Case {
    std::string name;
    bool want;
  };
  for (const Case& c : {Case{"a", true}, Case{"a2", true}, Case{"b", false}, Case{"", false}}) {
    SCOPED_TRACE(c.name);
    Result<bool> got = ObjectExistsInDest(Context(), coll, "aws", c.name);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // The fake noted the limit of each count by name; 1 is enough to answer whether a record exists.
  for (int64_t limit : coll.count_limits) EXPECT_EQ(limit, 1);
  coll.exists_fail.insert("a");
  EXPECT_EQ(ObjectExistsInDest(Context(), coll, "aws", "a").error().message(), "count timed out");
}

TEST(RunTest, MigratesEveryRecordOfTheSourceEngine) {
  // Three records of the source engine move in the order they were added, and one of a third
  // engine must stay untouched. An object of size 0 is copied like the others.
  FakeCollection coll;
  coll.Add("one", "minio", 10, "image/png");
  coll.Add("two", "minio", 0);
  coll.Add("other", "cos");
  coll.Add("three", "minio", 5);
  FakeCopier copier;
  Lines log;

  Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func());
  ASSERT_OK(err) << err.message();

  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "source engine=minio count=3",
                           "complete: migrated=3 skipped=0 failed=0 total=3",
                       }));
  // This is the cursor's batch of 100, not the run's batch of 1,000 records.
  EXPECT_EQ(coll.batch_size, 100);
  ASSERT_EQ(copier.calls.size(), 3u);
  const CopyCall& first = copier.calls[0];
  EXPECT_EQ(first.src_endpoint, "http://src.local:9000");
  EXPECT_EQ(first.dst_endpoint, "http://dst.local:9000");
  // ValidParams gives no region, so RunOnEach has put in the default for both sides.
  EXPECT_EQ(first.src_region, "us-east-1");
  EXPECT_EQ(first.dst_region, "us-east-1");
  EXPECT_EQ(first.src_bucket, "old");
  EXPECT_EQ(first.dst_bucket, "new");
  EXPECT_EQ(first.rec.name, "one");
  EXPECT_EQ(first.rec.key, "k/one");
  EXPECT_EQ(first.rec.size, 10);
  EXPECT_EQ(first.rec.content_type, "image/png");
  for (const char* name : {"one", "two", "three"}) EXPECT_EQ(coll.EngineOf(name), "aws") << name;
  EXPECT_EQ(coll.EngineOf("other"), "cos");
}

TEST(RunTest, GivenRegionsAreSigned) {
  FakeCollection coll;
  coll.Add("one", "minio");
  FakeCopier copier;
  Params p = ValidParams();
  p.source_region = "eu-central-1";
  p.dest_region = "ap-east-1";
  // A null log is allowed: Logf tests the function before it calls it.
  ASSERT_OK(RunOn(Context(), coll, p, nullptr, copier.Func()));
  ASSERT_EQ(copier.calls.size(), 1u);
  EXPECT_EQ(copier.calls[0].src_region, "eu-central-1");
  EXPECT_EQ(copier.calls[0].dst_region, "ap-east-1");
}

TEST(RunTest, NothingToMigrate) {
  FakeCollection coll;
  coll.Add("x", "aws");
  // A query would fail the run, so the test passes only if an empty source engine ends the run
  // before the walk.
  coll.find_err = Error::New("must not query");
  FakeCopier copier;
  Lines log;
  Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func());
  ASSERT_OK(err) << err.message();
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"source engine=minio count=0", "no objects to migrate"}));
  EXPECT_TRUE(copier.calls.empty());
}

TEST(RunTest, InvalidParamsContactNothing) {
  FakeCollection coll;
  coll.Add("x", "minio");
  FakeCopier copier;
  Lines log;
  Params p = ValidParams();
  p.dest_bucket = "";
  Error err = RunOn(Context(), coll, p, log.Func(), copier.Func());
  EXPECT_EQ(err.message(), "dest S3 config (endpoint, bucket, accessKey, secretKey) is required");
  // The collection holds a record to count, so 0 counts show that the validation came before the
  // first query.
  EXPECT_EQ(coll.source_counts, 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(copier.calls.empty());
}

TEST(RunTest, ExistingDestinationRecordIsSkipped) {
  FakeCollection coll;
  coll.Add("dup", "minio");
  coll.Add("dup", "aws");
  coll.Add("fresh", "minio");
  FakeCopier copier;
  Lines log;
  ASSERT_OK(RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func()));
  // `dup` is skipped because of its record under `aws` alone, and no copy is tried for it.
  ASSERT_EQ(copier.calls.size(), 1u);
  EXPECT_EQ(copier.calls[0].rec.name, "fresh");
  EXPECT_EQ(log.lines.back(), "complete: migrated=1 skipped=1 failed=0 total=2");
  // The skipped record keeps its source engine: two records of "dup" remain, one per engine.
  Result<bool> still = ObjectExistsInDest(Context(), coll, "minio", "dup");
  ASSERT_OK(still);
  EXPECT_TRUE(*still);
}

// Each per-record failure costs one line and one count; the run goes on and succeeds.
TEST(RunTest, PerRecordFailures) {
  // Of six records four fail, each at another step: decoding, the skip check, the copy and the
  // switch. The good ones stand first and last, so the run is seen to go on after each failure.
  FakeCollection coll;
  coll.Add("ok1", "minio");
  mongo::BsonPtr bad = mongo::NewDoc();
  mongo::AppendString(bad.get(), "name", "bad");
  mongo::AppendString(bad.get(), "engine", "minio");
  BSON_APPEND_BOOL(bad.get(), "size", true);
  coll.AddDoc(std::move(bad));
  coll.Add("nocheck", "minio");
  coll.Add("nocopy", "minio");
  coll.Add("noupdate", "minio");
  coll.Add("ok2", "minio");
  // This name fails the batch's skip query as well, so the run falls back to one count per record;
  // the expected text `count timed out` comes from that count and not from the query.
  coll.exists_fail.insert("nocheck");
  // Fails the batch's write first and then the record's own, while `ok1` and `ok2` are switched
  // one at a time.
  coll.update_fail.insert("noupdate");
  FakeCopier copier;
  copier.fail.insert("k/nocopy");
  Lines log;

  Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func());
  // The walk reaches its end, yet the run returns an error for the four records that stay on the
  // source engine.
  EXPECT_EQ(err.message(), "4 of 6 objects failed");
  // One line for the count, four for the failures and one for the end.
  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_EQ(log.lines[0], "source engine=minio count=6");
  EXPECT_EQ(log.lines[1].rfind("decode error: error decoding key size", 0), 0u) << log.lines[1];
  EXPECT_EQ(log.lines[2], "check dest error name=nocheck: count timed out");
  EXPECT_EQ(log.lines[3], "copy error name=nocopy: source object not found: k/nocopy");
  EXPECT_EQ(log.lines[4], "update engine error name=noupdate: write conflict");
  EXPECT_EQ(log.lines[5], "complete: migrated=2 skipped=0 failed=4 total=6");
  for (const char* name : {"nocheck", "nocopy", "noupdate"}) {
    EXPECT_EQ(coll.EngineOf(name), "minio") << name;
  }
  EXPECT_EQ(coll.EngineOf("ok1"), "aws");
  EXPECT_EQ(coll.EngineOf("ok2"), "aws");
}

// A run that left records behind did not do its work: it fails, after the counts are logged.
TEST(RunTest, FailedRecordsFailTheRun) {
  struct Case {
    const char* what;
    int records;
    int failing;  // the first ones fail to copy
    std::string err;
  };
  const Case cases[] = {
      {"every copy fails", 3, 3, "3 of 3 objects failed"},
      {"one copy fails", 4, 1, "1 of 4 objects failed"},
      {"none fails", 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection coll;
    FakeCopier copier;
    // At most three copies fail in a row here, far from the 20 that would stop the run, so the
    // error is the one that counts failures.
    AddObjects(coll, copier, c.records, [&c](int i) { return i < c.failing; });
    Lines log;
    std::vector<std::pair<Counters, int64_t>> told;
    Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func(),
                      [&told](const Counters& n, int64_t total) { told.emplace_back(n, total); });
    EXPECT_EQ(err.message(), c.err);
    // Once counted, after the one batch, and at the end.
    ASSERT_EQ(told.size(), 3u);
    // The first report comes before any work, so its counts are zero, while the total is already
    // the final one.
    EXPECT_EQ(told[0].first.migrated + told[0].first.failed, 0);
    for (const auto& [n, total] : told) EXPECT_EQ(total, c.records);
    EXPECT_EQ(told[2].first.migrated, c.records - c.failing);
    EXPECT_EQ(told[2].first.failed, c.failing);
    EXPECT_EQ(log.lines.back(),
              absl::StrFormat("complete: migrated=%d skipped=0 failed=%d total=%d",
                              c.records - c.failing, c.failing, c.records));
  }
}

// The check of the services comes once the records are counted, and a refusal fails the run
// before any record is read; with nothing to migrate there is nothing to check.
TEST(RunTest, RefusedCheckReadsNoRecord) {
  for (int records : {0, 3}) {
    SCOPED_TRACE(records);
    FakeCollection coll;
    FakeCopier copier;
    AddObjects(coll, copier, records, [](int) { return false; });
    Lines log;
    int checks = 0;
    // Calls RunOnEach directly, since RunOn has no parameter for a check.
    Error err = RunOnEach(
        Context(), coll, ValidParams(), log.Func(), [&copier] { return copier.Func(); }, nullptr,
        [&checks](const Context&, const Params& p) {
          ++checks;
          return Error::Format("check dest service: bucket %s: 403 Forbidden", p.dest_bucket);
        });
    EXPECT_EQ(checks, records == 0 ? 0 : 1);
    EXPECT_EQ(err.message(), records == 0 ? "" : "check dest service: bucket new: 403 Forbidden");
    EXPECT_TRUE(copier.calls.empty());
    EXPECT_EQ(log.lines.front(), absl::StrFormat("source engine=minio count=%d", records));
    // With 0 records two lines are logged, the count and `no objects to migrate`; after a refusal
    // the count line stands alone, without a final line.
    EXPECT_EQ(log.lines.size(), 2u - (records == 0 ? 0 : 1));
  }
}

// Copies that keep failing alike stop the run: no further copy starts after the 20th in a row.
TEST(RunTest, FailuresInARowStopTheRun) {
  struct Case {
    const char* what;
    int records;
    std::function<bool(int)> fails;  // by the record's place
    int want_failed;
    std::string err;
  };
  // Thirty failing records stop at the twentieth, obj19. With only obj19 good there are 19
  // failures, a success and 19 more, so 38 fail without a stop. Failures from obj995 on take five
  // from the first batch and fifteen from the second, which makes obj1014 the twentieth.
  const Case cases[] = {
      {"every copy fails", 30, [](int) { return true; }, 20,
       "stopped after 20 failed copies in a row: copy error name=obj19: source object not found: "
       "k/obj19"},
      {"a success breaks the row", 39, [](int i) { return i != 19; }, 38,
       "38 of 39 objects failed"},
      {"the row goes on into the next batch", 1030, [](int i) { return i >= 995; }, 20,
       "stopped after 20 failed copies in a row: copy error name=obj1014: source object not "
       "found: k/obj1014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection coll;
    FakeCopier copier;
    AddObjects(coll, copier, c.records, c.fails);
    Lines log;
    Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func());
    EXPECT_EQ(err.message(), c.err);
    int64_t failed = 0;
    // Counted from the copies that were started and not from the log, so a copy started after the
    // stop would raise the number.
    for (const CopyCall& call : copier.calls) failed += copier.fail.count(call.rec.key);
    EXPECT_EQ(failed, c.want_failed);
    const int64_t migrated = static_cast<int64_t>(copier.calls.size()) - failed;
    // A stopped run still ends its log with the final counts, as a completed one does.
    EXPECT_EQ(log.lines.back(),
              absl::StrFormat("complete: migrated=%d skipped=0 failed=%d total=%d", migrated,
                              failed, c.records));
  }
}

TEST(RunTest, ProgressLines) {
  struct Case {
    const char* what;
    int records;
    int failing;  // the first ones fail to copy
    int skipped;  // further records that exist under the destination engine
    std::vector<std::string> want_tail;
  };
  // A progress line is due at each full hundred of migrated objects. 120 records with 15 failures
  // and 6 skips leave 99, so none is due; 250 with 10 failures leave 240, which gives lines at 100
  // and 200. The failures come first and stay below 20, so they do not stop the run.
  const Case cases[] = {
      {"99 migrations log no progress",
       99,
       0,
       0,
       {"source engine=minio count=99", "complete: migrated=99 skipped=0 failed=0 total=99"}},
      {"skips and failures do not advance it",
       120,
       15,
       6,
       {"source engine=minio count=120", "complete: migrated=99 skipped=6 failed=15 total=120"}},
      {"250 records, 10 failing",
       250,
       10,
       0,
       {"source engine=minio count=250", "progress: migrated=100 skipped=0 failed=10",
        "progress: migrated=200 skipped=0 failed=10",
        "complete: migrated=240 skipped=0 failed=10 total=250"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection coll;
    FakeCopier copier;
    AddObjects(coll, copier, c.records, [&c](int i) { return i < c.failing; });
    // The skipped records follow directly on the failing ones, so no record belongs to both
    // groups.
    for (int i = c.failing; i < c.failing + c.skipped; ++i)
      coll.Add("obj" + std::to_string(i), "aws");
    Lines log;
    Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func());
    EXPECT_EQ(
        err.message(),
        c.failing == 0 ? "" : absl::StrFormat("%d of %d objects failed", c.failing, c.records));
    std::vector<std::string> summary;
    for (const std::string& line : log.lines) {
      // The lines of single copy errors are left out of the comparison; their number is still
      // checked through the `failed` count of the last line.
      if (line.rfind("copy error", 0) != 0) summary.push_back(line);
    }
    EXPECT_EQ(summary, c.want_tail);
  }
}

TEST(RunTest, StoreFailures) {
  // Each case breaks one store call for the same three records. A failed count logs nothing, and a
  // failed query leaves the count line alone. A cursor that breaks after two documents still has
  // both copied and counted.
  struct Case {
    const char* what;
    std::function<void(FakeCollection&)> break_it;
    std::string err;
    std::vector<std::string> lines;
    int copies;
  };
  const Case cases[] = {
      {"count fails",
       [](FakeCollection& c) { c.count_err = Error::New("no server"); },
       "count source objects: no server",
       {},
       0},
      {"query fails",
       [](FakeCollection& c) { c.find_err = Error::New("no server"); },
       "find source objects: no server",
       {"source engine=minio count=3"},
       0},
      // A walk cut short leaves work undone: the counts so far are logged and the run fails.
      {"cursor breaks midway",
       [](FakeCollection& c) { c.break_after = 2; },
       "find source objects: cursor killed",
       {"source engine=minio count=3", "complete: migrated=2 skipped=0 failed=0 total=3"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection coll;
    for (const char* name : {"a", "b", "c"}) coll.Add(name, "minio");
    c.break_it(coll);
    FakeCopier copier;
    Lines log;
    Error err = RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func());
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(log.lines, c.lines);
    EXPECT_EQ(static_cast<int>(copier.calls.size()), c.copies);
  }
}

// A cancelled run fails the copy under way, does not touch another record and reports the
// cancellation after the final counts.
TEST(RunTest, CancelStopsAtTheNextStep) {
  // The four records fit in one batch, which is processed after the walk has ended. The error
  // therefore comes from the run's last look at the context, with the same text as for a walk cut
  // short.
  FakeCollection coll;
  for (const char* name : {"a", "b", "c", "d"}) coll.Add(name, "minio");
  auto [ctx, cancel] = Context::WithCancel(Context());
  FakeCopier copier;
  // The second copy cancels the run from within and fails itself; the third must not start. A
  // lambda could not capture a structured binding before C++20, and the init-capture of `cancel`
  // works either way.
  copier.during = [&, cancel = cancel] {
    if (copier.calls.size() == 2) cancel();
  };
  Lines log;
  Error err = RunOn(ctx, coll, ValidParams(), log.Func(), copier.Func());
  EXPECT_TRUE(Is(err, kCanceled)) << err.message();
  EXPECT_EQ(err.message(), "find source objects: context canceled");
  EXPECT_EQ(copier.calls.size(), 2u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "source engine=minio count=4",
                           "copy error name=b: upload: context canceled",
                           "complete: migrated=1 skipped=0 failed=1 total=4",
                       }));
  // `a` was copied before the stop and is switched all the same. The fake's updates refuse a
  // context that has ended, so this write needs one that is still live.
  EXPECT_EQ(coll.EngineOf("a"), "aws");
  for (const char* name : {"b", "c", "d"}) EXPECT_EQ(coll.EngineOf(name), "minio") << name;
}

// Lets the first `n` callers through together only: proves that `n` copies are under way at
// once. A run that never gets there fails instead of hanging.
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  // Counts callers up to `n_` and blocks each until the last one comes. Once open, the gate stays
  // open, so later callers pass at once.
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (arrived_ >= n_) return;
    // The last arrival wakes the others and does not wait itself.
    if (++arrived_ == n_) {
      cv_.notify_all();
      return;
    }
    // The wait gives up the lock while it blocks, which is what lets the other callers in to be
    // counted. The predicate guards against a wake-up before the gate is full.
    const bool all =
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_ >= n_; });
    EXPECT_TRUE(all) << "only " << arrived_ << " copies were under way at once";
    if (!all) arrived_ = n_;  // let the others go
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// A copier safe for concurrent use: counts its calls and fails the keys in `fail`.
struct SharedCopier {
  std::mutex mu;
  std::vector<std::string> copied;
  std::set<std::string> fail;
  std::function<void(const std::string& key)> during;

  CopyFunc Func() {
    return [this](const Context& ctx, const s3::PresignClient&, const std::string&,
                  const s3::PresignClient&, const std::string&, const ObjectRecord& rec) -> Error {
      // Runs before the lock is taken: a hook that waits in a Gate while holding `mu` would keep
      // the other copies from arriving.
      if (during) during(rec.key);
      std::lock_guard<std::mutex> lock(mu);
      // Noted before the outcome is known, so `copied` holds failed attempts as well as successful
      // ones.
      copied.push_back(rec.key);
      if (Error err = ctx.Err()) return err.Wrap("upload");
      if (fail.count(rec.key)) return Error::Format("source object not found: %s", rec.key);
      return Error();
    };
  }
};

// 2,500 records over three batches with failures, skips and a repeated name: at any concurrency
// the run logs exactly the lines, in exactly the order, of a run one object after the other.
TEST(RunTest, ConcurrencyKeepsLinesCountsAndProgress) {
  // 100 records fail (i % 25 == 3) and 63 exist at the destination (i % 40 == 7). No index is in
  // both groups, as division by 5 leaves 3 for the first and 2 for the second. With the two
  // repeats, 2,502 records give 65 skips, 100 failures and 2,337 migrations.
  auto fill = [](FakeCollection& coll, SharedCopier& copier) {
    for (int i = 0; i < 2500; ++i) {
      const std::string name = "obj" + std::to_string(i);
      coll.Add(name, "minio");
      if (i % 25 == 3) copier.fail.insert("k/" + name);
      if (i % 40 == 7) coll.Add(name, "aws");
    }
    // The same names again, in the batch of their first records and in the next one: skipped
    // once the first is switched.
    coll.Add("obj5", "minio");
    // The repeats are added after obj2499 and so reach the run in its third batch, whose set of
    // names holds neither of them; the skip check decides about them and not the early flush.
    coll.Add("obj1990", "minio");
  };
  // The log of the run with one copy at a time is the standard that each concurrent run is
  // compared with.
  std::vector<std::string> sequential;
  {
    FakeCollection coll;
    SharedCopier copier;
    fill(coll, copier);
    Lines log;
    EXPECT_EQ(RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func()).message(),
              "100 of 2502 objects failed");
    sequential = log.lines;
  }
  ASSERT_EQ(sequential.back(), "complete: migrated=2337 skipped=65 failed=100 total=2502");
  // 2,337 migrated objects pass 23 full hundreds.
  EXPECT_EQ(std::count_if(sequential.begin(), sequential.end(),
                          [](const std::string& l) { return l.rfind("progress:", 0) == 0; }),
            23);
  for (int64_t concurrency : {2, 8, 64}) {
    SCOPED_TRACE(concurrency);
    FakeCollection coll;
    SharedCopier copier;
    fill(coll, copier);
    // The gate opens only when as many copies as `concurrency` are inside together, so a run with
    // fewer transfers at once fails the test and is not merely slower.
    Gate gate(static_cast<int>(concurrency));
    copier.during = [&gate](const std::string&) { gate.Arrive(); };
    Params p = ValidParams();
    p.concurrency = concurrency;
    Lines log;
    EXPECT_EQ(RunOn(Context(), coll, p, log.Func(), copier.Func()).message(),
              "100 of 2502 objects failed");
    EXPECT_EQ(log.lines, sequential);
    // The 2,337 migrated objects plus the 100 failed attempts; the 65 skipped records are not
    // tried.
    EXPECT_EQ(copier.copied.size(), 2437u);
    for (int i = 0; i < 2500; ++i) {
      const std::string name = "obj" + std::to_string(i);
      const bool stays = i % 25 == 3;
      // Names that also have a record under `aws` are left out, as EngineOf would report their
      // skipped `minio` record.
      if (i % 40 != 7) {
        EXPECT_EQ(coll.EngineOf(name), stays ? "minio" : "aws") << name;
      }
    }
  }
}

// One skip query and one switch per batch of kRecordsPerBatch records, whatever the batch holds,
// and the records on either side of a boundary are decided on their own.
TEST(RunTest, OneQueryAndOneWritePerBatch) {
  constexpr int kB = kRecordsPerBatch;
  struct Case {
    int records;
    int want_queries;
    int want_writes;  // a batch that copied nothing writes nothing
  };
  // With batches of 1,000, 1,001 records make two queries but one write, because the second batch
  // holds only r1000, which is skipped. One record more adds r1001, which is copied and so brings
  // a second write.
  for (const Case& c : {Case{kB - 1, 1, 1}, Case{kB, 1, 1}, Case{kB + 1, 2, 1}, Case{kB + 2, 2, 2},
                        Case{2 * kB, 2, 2}, Case{2 * kB + 1, 3, 3}}) {
    SCOPED_TRACE(c.records);
    FakeCollection coll;
    for (int i = 0; i < c.records; ++i) coll.Add("r" + std::to_string(i), "minio");
    // The last record of the first batch and the first of the second exist at the destination.
    coll.Add("r" + std::to_string(kB - 1), "aws");
    coll.Add("r" + std::to_string(kB), "aws");
    FakeCopier copier;
    Lines log;
    ASSERT_OK(RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func()));
    EXPECT_EQ(coll.batch_size, kCursorBatchSize);
    EXPECT_EQ(coll.dest_finds, c.want_queries);
    EXPECT_EQ(coll.update_manys, c.want_writes);
    EXPECT_TRUE(coll.count_limits.empty()) << "no record was counted on its own";
    // r999 is a source record only from 1,000 records on, and r1000 only from 1,001 on; before
    // that, their records under `aws` have nothing to skip.
    const int skipped = (c.records > kB - 1 ? 1 : 0) + (c.records > kB ? 1 : 0);
    EXPECT_EQ(log.lines.back(),
              absl::StrFormat("complete: migrated=%d skipped=%d failed=0 total=%d",
                              c.records - skipped, skipped, c.records));
    EXPECT_EQ(static_cast<int>(copier.calls.size()), c.records - skipped);
    for (int i = 0; i < c.records; ++i) {
      const std::string name = "r" + std::to_string(i);
      // For the two boundary names EngineOf finds the source record, which was added first and
      // must keep its engine.
      EXPECT_EQ(coll.EngineOf(name) == "aws", i != kB - 1 && i != kB) << name;
    }
  }
}

// When a batch's query or write fails, its records are checked or switched one at a time, so
// that only the records that really fail are counted as failed.
TEST(RunTest, BatchFailuresFallBackToOneRecordAtATime) {
  struct Case {
    const char* what;
    std::function<void(FakeCollection&)> break_it;
    std::string want_complete;
    size_t want_counts;
  };
  // After a failed skip query each of the three names is counted singly, hence 3. A failed switch
  // follows a skip query that worked, hence 0.
  const Case cases[] = {
      {"skip query fails", [](FakeCollection& c) { c.dest_find_err = Error::New("timed out"); },
       "complete: migrated=2 skipped=1 failed=0 total=3", 3},
      {"switch fails", [](FakeCollection& c) { c.update_many_err = Error::New("timed out"); },
       "complete: migrated=2 skipped=1 failed=0 total=3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection coll;
    for (const char* name : {"a", "b", "c"}) coll.Add(name, "minio");
    coll.Add("b", "aws");
    c.break_it(coll);
    FakeCopier copier;
    Lines log;
    // The run has to succeed: when the single operations make good what the batch command could
    // not do, no record counts as failed.
    ASSERT_OK(RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func()));
    EXPECT_EQ(log.lines.back(), c.want_complete);
    EXPECT_EQ(coll.count_limits.size(), c.want_counts);
    EXPECT_EQ(coll.EngineOf("a"), "aws");
    EXPECT_EQ(coll.EngineOf("c"), "aws");
  }
}

TEST(RunTest, NoteWhenTheCollectionLacksItsIndex) {
  struct Case {
    bool has_index;
    int records;
    std::vector<std::string> want;
  };
  // With no records the run returns before it asks for the index, so the note does not appear
  // although the index is missing.
  const Case cases[] = {
      {false,
       1,
       {"source engine=minio count=1", kNoIndexNote,
        "complete: migrated=1 skipped=0 failed=0 total=1"}},
      {true, 1, {"source engine=minio count=1", "complete: migrated=1 skipped=0 failed=0 total=1"}},
      {false, 0, {"source engine=minio count=0", "no objects to migrate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.has_index);
    FakeCollection coll;
    coll.has_index = c.has_index;
    for (int i = 0; i < c.records; ++i) coll.Add("n" + std::to_string(i), "minio");
    FakeCopier copier;
    Lines log;
    ASSERT_OK(RunOn(Context(), coll, ValidParams(), log.Func(), copier.Func()));
    EXPECT_EQ(log.lines, c.want);
  }
  EXPECT_NE(std::string(kNoIndexNote).find("CREATE_BUSINESS_INDEXES=true"), std::string::npos);
}

// A cancelled run under concurrency ends the copies under way (each failing with the
// cancellation), starts no other, and still switches the records copied before it.
TEST(RunTest, CancelUnderConcurrency) {
  FakeCollection coll;
  for (int i = 0; i < 20; ++i) coll.Add("c" + std::to_string(i), "minio");
  auto [ctx, cancel] = Context::WithCancel(Context());
  SharedCopier copier;
  Gate gate(4);
  std::atomic<int> started{0};
  // Only four copies run at a time, so the gate can fill only after the first four have returned.
  // `started` is then 8, and the cancellation reaches none but the second four.
  copier.during = [&, cancel = cancel](const std::string&) {
    if (++started <= 4) return;  // the first four finish before the stop
    gate.Arrive();               // the next four are under way together when it comes
    if (started == 8) cancel();
    gate.Arrive();
  };
  Params p = ValidParams();
  p.concurrency = 4;
  Lines log;
  Error err = RunOn(ctx, coll, p, log.Func(), copier.Func());
  EXPECT_EQ(err.message(), "find source objects: context canceled");
  // Four copies that ended well and four that the cancellation failed; no ninth was started.
  EXPECT_EQ(copier.copied.size(), 8u);
  int failed_lines = 0;
  for (const std::string& line : log.lines) {
    if (line.rfind("copy error name=", 0) == 0) {
      ++failed_lines;
      EXPECT_NE(line.find(": upload: context canceled"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(failed_lines, 4);
  EXPECT_EQ(log.lines.back(), "complete: migrated=4 skipped=0 failed=4 total=20");
  int switched = 0;
  // Counted in the collection itself, to show that `migrated=4` in the log stands for records that
  // were really switched.
  for (int i = 0; i < 20; ++i) switched += coll.EngineOf("c" + std::to_string(i)) == "aws";
  EXPECT_EQ(switched, 4);
}

// The starts of copies are paced: a run cannot be quicker than its limits allow. (Only the lower
// bound is checked; a busy machine can only make the run slower.)
TEST(RunTest, RateLimits) {
  // 40 objects per second put 25 ms between starts, and so do 1,000 bytes at 40,000 bytes per
  // second; nine gaps make 225 ms. With 1,000 objects per second added, the 25 ms of the bytes
  // outweigh the 1 ms of the objects.
  struct Case {
    const char* what;
    double objects_per_second;
    int64_t bytes_per_second;
    absl::Duration at_least;
  };
  // Ten records of 1,000 bytes: nine waits after the first start.
  const Case cases[] = {
      {"objects", 40, 0, absl::Milliseconds(225)},
      {"bytes", 0, 40000, absl::Milliseconds(225)},
      {"the stricter of both", 1000, 40000, absl::Milliseconds(225)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection coll;
    for (int i = 0; i < 10; ++i) coll.Add("p" + std::to_string(i), "minio", 1000);
    SharedCopier copier;
    Params p = ValidParams();
    // Four transfers share the limit, so the pace has to hold for the run as a whole; a limit for
    // each thread would let the ten copies finish too early.
    p.concurrency = 4;
    p.max_objects_per_second = c.objects_per_second;
    p.max_bytes_per_second = c.bytes_per_second;
    const absl::Time start = absl::Now();
    ASSERT_OK(RunOn(Context(), coll, p, nullptr, copier.Func()));
    EXPECT_GE(absl::Now() - start, c.at_least);
    EXPECT_EQ(copier.copied.size(), 10u);
  }
}

}  // namespace
}  // namespace sc::s3migrate
