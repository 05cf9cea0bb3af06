// The URL rewrite job against the test services: a small business database seeded with the
// shapes the messaging service stores, run through the handler as both programs run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/wrappers.h"
#include "internal/testutil/testutil.h"
#include "internal/urlrewrite/backup.h"
#include "internal/urlrewrite/bson_test_util.h"
#include "internal/urlrewrite/cache.h"
#include "internal/urlrewrite/runner.h"
#include "internal/urlrewrite/url_rewrite_handler.h"
#include "pkg/errors/testing.h"
#include "pkg/json/encode.h"

namespace sc::urlrewrite {
namespace {

// The two prefixes differ in scheme, host, path and length, so a rewrite that copied the wrong
// number of bytes would show in the expected values. kNew does not begin with kOld, so a value
// that has been rewritten no longer matches and a second run finds nothing to change in it.
const std::string kOld = "http://old.example.com/";
const std::string kNew = "https://cdn.example.net/im/";

using testing::FromJSON;

// Inserts a document written as extended JSON, with {OLD} standing for the old prefix.
void Put(const mongo::Database& db, const std::string& coll, const std::string& json) {
  // The placeholder is replaced in the raw JSON text before parsing. That works because kOld holds
  // no quote or backslash. The ASSERT_OK below returns from this helper alone, so after a failed
  // insert the calling test is marked failed but runs on.
  mongo::BsonPtr doc = FromJSON(absl::StrReplaceAll(json, {{"{OLD}", kOld}}));
  auto inserted = db.collection(coll).InsertOne(Context(), *doc);
  ASSERT_OK(inserted) << inserted.error().message();
}

// Returns a JSON fragment, not a finished document, for splicing into larger texts:
// Oid("0000000000000000000000a1") gives {"$oid":"0000000000000000000000a1"}. The argument has to
// be 24 hex digits to parse as an ObjectID.
std::string Oid(const std::string& hex) { return R"({"$oid":")" + hex + R"("})"; }

// A message entry: content and avatar as given (quoted here), or a null `msg`.
std::string Entry(int64_t seq, const std::string& content, const std::string& avatar = "") {
  // The sequence number is written as $numberLong so that it is stored as a 64-bit integer. The
  // content is quoted even when it looks like JSON, so {"url":...} ends up as a string value that
  // holds JSON text, not as a nested document.
  std::string msg = absl::StrCat(R"({"msg":{"seq":{"$numberLong":")", seq, R"("},"content":)",
                                 json::Quote(absl::StrReplaceAll(content, {{"{OLD}", kOld}})));
  // An empty avatar leaves sender_face_url out of the entry altogether; it does not store an empty
  // string.
  if (!avatar.empty()) {
    absl::StrAppend(&msg, R"(,"sender_face_url":)",
                    json::Quote(absl::StrReplaceAll(avatar, {{"{OLD}", kOld}})));
  }
  // The first brace closes the `msg` object and the second closes the entry around it.
  return msg + "}}";
}

void PutMsg(const mongo::Database& db, const std::string& hex, const std::string& doc_id,
            const std::vector<std::string>& entries) {
  // An entry's position in the vector becomes its index in the stored array, so the fifth entry is
  // the one that samples and backups name as msgs.4.msg.content. Entries are spliced in as they
  // are, which lets a test pass hand-written shapes such as {"msg":null} beside those built by
  // Entry.
  Put(db, "msg",
      absl::StrCat(R"({"_id":)", Oid(hex), R"(,"doc_id":)", json::Quote(doc_id), R"(,"msgs":[)",
                   absl::StrJoin(entries, ","), "]}"));
}

// The value at a dotted path (array positions allowed) of the document with that ObjectID.
std::optional<std::string> Field(const mongo::Database& db, const std::string& coll,
                                 const std::string& hex, const std::string& path) {
  // A failed query, an absent document, a path that leads nowhere and a value that is not a string
  // all give nullopt, so a comparison with an expected string fails in each of those cases.
  mongo::BsonPtr filter = FromJSON(R"({"_id":)" + Oid(hex) + "}");
  auto found = db.collection(coll).FindOne(Context(), *filter);
  if (!found.ok() || !found->has_value()) return std::nullopt;
  // libbson resolves the dotted path by key, and array elements have their index as key, which is
  // why "face_url.0" or "msgs.0.msg.content" works.
  bson_iter_t it, leaf;
  if (!bson_iter_init(&it, found->value().get()) ||
      !bson_iter_find_descendant(&it, path.c_str(), &leaf) || !BSON_ITER_HOLDS_UTF8(&leaf)) {
    return std::nullopt;
  }
  // The text is copied by its stored length. The pointer refers to memory inside the found
  // document, so the copy has to be made while `found` is still alive.
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&leaf, &len);
  return std::string(s, len);
}

// A query error returns -1 as well as failing the test, so a check that expects 0 cannot be
// satisfied by a count that did not run.
int64_t Count(const mongo::Database& db, const std::string& coll, const std::string& filter) {
  auto n = db.collection(coll).Count(Context(), *FromJSON(filter));
  EXPECT_OK(n) << n.error().message();
  return n.ok() ? *n : -1;
}

// Every document of a collection as canonical extended JSON, to compare states.
std::vector<std::string> Dump(const mongo::Database& db, const std::string& coll) {
  // The output is sorted because the find asks for no order, so two dumps of the same state
  // compare equal whatever order the server returns. Canonical extended JSON writes number types
  // out, so a 64-bit integer that came back as a 32-bit one would also count as a difference.
  std::vector<std::string> out;
  mongo::ScopedBson all;
  Error err = db.collection(coll).Find(Context(), *all.get(), {}, [&](const bson_t& d) {
    size_t len = 0;
    // libbson allocates this string, so it is released with bson_free once it has been copied into
    // `out`.
    char* text = bson_as_canonical_extended_json(&d, &len);
    out.emplace_back(text, len);
    bson_free(text);
    return Error();
  });
  EXPECT_OK(err) << err.message();
  std::sort(out.begin(), out.end());
  return out;
}

// These are the collections the job rewrites. The backup collection is left out on purpose: its
// records outlive a rollback, and including it would make the before and after dumps differ even
// when every business value was restored.
const std::vector<std::string> kBusinessCollections = {
    "wallets", "favorites", "attributes", "attribute", "user", "group", "group_member", "msg"};

std::map<std::string, std::vector<std::string>> DumpAll(const mongo::Database& db) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& c : kBusinessCollections) out[c] = Dump(db, c);
  return out;
}

// The business database with switches that fail chosen operations on chosen collections, and a
// record of the writes that went through ("insert <collection> <documents>", "update <collection>
// <statements>").
class FaultyDatabase final : public BusinessDatabase {
 public:
  explicit FaultyDatabase(const mongo::Database& db) : real_(db) {}

  std::set<std::string> fail_find, fail_insert, fail_update;  // collection names
  // A find of that collection breaks after yielding this many documents, as a cursor does when
  // its connection is lost.
  std::map<std::string, int> break_after;
  // Documents a find of that collection yields instead of the stored ones, for shapes the test
  // server cannot store (it replaces invalid UTF-8 when it stores a text).
  std::map<std::string, std::vector<mongo::BsonPtr>> crafted;
  // Called after the pass has handled each document a find of the collection yields, with the
  // collection's name and the document's place (from 1) in the cursor.
  std::function<void(const std::string&, int)> after_doc;

  // Returns a copy taken under the lock, so the caller can compare it while the list goes on
  // changing.
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Lets a test apply first and then look at the writes of the following rollback alone.
  void ClearWrites() {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.clear();
  }

  // Each call makes a new wrapper that points back to this database. The interface hands out
  // collections from a const method, but the wrapper has to append to the write record, hence the
  // const_cast; it is valid as long as the FaultyDatabase object itself is not declared const. The
  // database must outlive the collections it hands out.
  std::shared_ptr<const BusinessCollection> collection(const std::string& name) const override {
    return std::make_shared<Coll>(real_.collection(name), const_cast<FaultyDatabase*>(this));
  }

 private:
  class Coll final : public BusinessCollection {
   public:
    Coll(std::shared_ptr<const BusinessCollection> real, FaultyDatabase* owner)
        : real_(std::move(real)), owner_(owner) {}
    const std::string& name() const override { return real_->name(); }
    Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
               const std::function<Error(const bson_t&)>& each) const override {
      if (owner_->fail_find.count(name())) return Error::New("injected find failure");
      if (auto it = owner_->crafted.find(name()); it != owner_->crafted.end()) {
        for (const auto& doc : it->second) {
          if (Error err = each(*doc)) return err;
        }
        return Error();
      }
      if (auto it = owner_->break_after.find(name()); it != owner_->break_after.end()) {
        int left = it->second;
        const Error broken = Error::New("injected cursor break");
        Error err = real_->Find(ctx, filter, options, [&](const bson_t& doc) -> Error {
          if (left-- == 0) return broken;
          return each(doc);
        });
        return err ? err : (left < 0 ? broken : Error());
      }
      if (owner_->after_doc) {
        int place = 0;
        return real_->Find(ctx, filter, options, [&](const bson_t& doc) -> Error {
          Error err = each(doc);
          owner_->after_doc(name(), ++place);
          return err;
        });
      }
      return real_->Find(ctx, filter, options, each);
    }
    Result<std::optional<mongo::BsonPtr>> FindOne(const Context& ctx,
                                                  const bson_t& filter) const override {
      if (owner_->fail_find.count(name())) return Error::New("injected find failure");
      return real_->FindOne(ctx, filter);
    }
    OrderedWrite InsertOrdered(const Context& ctx,
                               const std::vector<const bson_t*>& docs) const override {
      if (owner_->fail_insert.count(name())) return {0, Error::New("injected insert failure")};
      owner_->Record(absl::StrCat("insert ", name(), " ", docs.size()));
      return real_->InsertOrdered(ctx, docs);
    }
    OrderedWrite UpdateOrdered(const Context& ctx,
                               const std::vector<UpdateStatement>& updates) const override {
      if (owner_->fail_update.count(name())) return {0, Error::New("injected update failure")};
      owner_->Record(absl::StrCat("update ", name(), " ", updates.size()));
      return real_->UpdateOrdered(ctx, updates);
    }

   private:
    std::shared_ptr<const BusinessCollection> real_;
    // Points to the database that made this wrapper; it is not owned.
    FaultyDatabase* owner_;
  };

  // Called by the nested Coll for each write it lets through. The order of the calls is kept,
  // which is what lets tests check that a backup goes in before its update.
  void Record(std::string write) {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back(std::move(write));
  }

  MongoBusinessDatabase real_;
  std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
};

struct JobRun {
  Error err;
  std::vector<std::string> lines;
  std::vector<std::string> records;  // the process logger's lines
  std::string result;                // the counts the run reported, as JSON
};

class URLRewriteJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration has to come first, since the connection is made from it. One test calls
    // SetUp again in the middle to start over with fresh databases.
    cfg_ = testutil::ServiceConfig("urlrewrite");
    dbs_ = testutil::MustConnect(cfg_);
    // The process id separates test processes and the counter separates fixtures within one
    // process, giving names such as si_4711_0. The name becomes part of Redis keys, so tests that
    // share a Redis server do not touch each other's entries.
    conv_ = absl::StrCat("si_", ::getpid(), "_", counter_++);
  }

  JobRun RunJob(const std::string& params, std::shared_ptr<redis::Client> shared = nullptr,
                const Context& ctx = Context()) {
    JobRun run;
    jobdef::Runtime rt;
    rt.config = cfg_;
    rt.logger =
        std::make_shared<log::Logger>([&run](std::string_view l) { run.records.emplace_back(l); });
    rt.meta_db = dbs_.meta_db;
    rt.business_db = dbs_.business_db;
    rt.redis = std::move(shared);
    auto collector = jobdef::NewLogCollector();
    auto board = std::make_shared<jobdef::RunBoard>();
    URLRewriteHandler h;
    run.err =
        h.Run(ctx, rt,
              {"65f0c0ffee0123456789abce", "65f0c0ffee0123456789abcd", "manual",
               absl::StrReplaceAll(params, {{"{OLD}", kOld}, {"{NEW}", kNew}}), collector, board});
    if (const jobdef::RunBoard::Snapshot s = board->Read(); s.has_result) {
      run.result = jobdef::ResultJSON(s.result).text;
    }
    run.lines = collector->Lines();
    return run;
  }

  // The realistic fixture: every target, documents that match, that do not, and odd shapes.
  void Seed() {
    const auto& db = dbs_.business_db;
    Put(db, "wallets",
        R"({"_id":)" + Oid("0000000000000000000000a1") +
            R"(,"user_id":"u1","real_name_auth":{"id_card_photo_front":"{OLD}id/1f.jpg","id_card_photo_back":"{OLD}id/1b.jpg","status":2}})");
    Put(db, "wallets",
        R"({"_id":)" + Oid("0000000000000000000000a2") +
            R"(,"real_name_auth":{"id_card_photo_front":"https://elsewhere.example/x.jpg"}})");
    Put(db, "favorites",
        R"({"_id":)" + Oid("0000000000000000000000b1") +
            R"(,"content":"{OLD}fav/a.png","thumbnail":"{OLD}fav/a_t.png","link_url":"https://news.example/1"})");
    Put(db, "attributes",
        R"({"_id":)" + Oid("0000000000000000000000c1") + R"(,"face_url":"{OLD}face/c1.png"})");
    Put(db, "attribute",
        R"({"_id":)" + Oid("0000000000000000000000c2") + R"(,"face_url":"{OLD}face/c2.png"})");
    Put(db, "user",
        R"({"_id":)" + Oid("0000000000000000000000d1") +
            R"(,"nickname":"ann","face_url":"{OLD}face/d1.png"})");
    Put(db, "user",
        R"({"_id":)" + Oid("0000000000000000000000d2") +
            R"(,"face_url":"{OLD}face/d2.png?v=http://old.example.com/"})");
    Put(db, "user",
        R"({"_id":)" + Oid("0000000000000000000000d3") +
            R"(,"face_url":"HTTP://OLD.EXAMPLE.COM/face/d3.png"})");
    Put(db, "user",
        R"({"_id":)" + Oid("0000000000000000000000d4") + R"(,"face_url":["{OLD}face/d4.png"]})");
    Put(db, "user", R"({"_id":)" + Oid("0000000000000000000000d5") + R"(,"nickname":"eve"})");
    Put(db, "group", R"({"_id":)" + Oid("0000000000000000000000e1") + R"(,"face_url":"{OLD}"})");
    // group_member stays missing: zero counts.

    PutMsg(db, "0000000000000000000000f1", conv_ + ":0",
           {Entry(11, R"({"url":"{OLD}img/1.png","size":12})", "{OLD}face/d1.png"),
            R"({"msg":null})", Entry(12, "hello", "https://other.example/f.png"),
            Entry(13, R"({"text":"see {OLD}img/2.png"})"),
            Entry(14, R"({"type":2,"data":"{\"url\":\"{OLD}v.mp4\",\"duration\":3}"})")});
    PutMsg(db, "0000000000000000000000f2", "sg_" + conv_ + ":1",
           {Entry(0, "{OLD}a.png"), Entry(-1, "", "{OLD}f.png"), Entry(21, "{OLD}b.png"),
            R"({"is_read":true})"});
    Put(db, "msg",
        R"({"_id":)" + Oid("0000000000000000000000f3") +
            R"(,"doc_id":"odd:1","msgs":[{"msg":{"seq":"x","content":"{OLD}c.png"}}]})");
    PutMsg(db, "0000000000000000000000f4", conv_ + "_plain:0",
           {Entry(5, "plain text mentions {OLD}d.png")});
  }

  config::Config cfg_;
  mongo::Databases dbs_;
  std::string conv_;
  // Static because googletest builds a new fixture object for each test; a plain member would
  // start from zero each time and give the same conversation name again.
  static inline int counter_ = 0;
};

// Lines of the log that start with "[<label>] scanned=".
std::vector<std::string> CountLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("] scanned=") != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> SampleLines(const std::vector<std::string>& lines,
                                     const std::string& label) {
  // The label is cut off and the rest sorted, because samples follow the order in which the server
  // returned the documents. An expected list has to be in sorted order too.
  std::vector<std::string> out;
  const std::string head = "[" + label + "] sample: ";
  for (const auto& l : lines) {
    if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The message document that cannot be decoded is left alone, and fails every dry run and apply
// of the seeded data.
constexpr char kSeededFailure[] = "1 document failed";

// One line per target in the order the job visits them. Other tests address them by position: 7 is
// user.face_url and 10 is msg. For users, d1, d2 and d4 are scanned and d1 and d2 updated. For
// messages all four documents are scanned, but f3 cannot be decoded and f4 holds the prefix
// mid-text, which leaves f1 and f2.
const std::vector<std::string> kSeededCounts = {
    "[wallets.real_name_auth.id_card_photo_front] scanned=1 updated=1",
    "[wallets.real_name_auth.id_card_photo_back] scanned=1 updated=1",
    "[favorites.content] scanned=1 updated=1",
    "[favorites.thumbnail] scanned=1 updated=1",
    "[favorites.link_url] scanned=0 updated=0",
    "[attributes.face_url] scanned=1 updated=1",
    "[attribute.face_url] scanned=1 updated=1",
    // d4 holds its URL in an array: selected by the database, left alone here.
    "[user.face_url] scanned=3 updated=2",
    "[group.face_url] scanned=1 updated=1",
    "[group_member.face_url] scanned=0 updated=0",
    "[msg] scanned=4 updated=2",
};

TEST_F(URLRewriteJobTest, DryRunCountsAndSamplesWithoutWriting) {
  Seed();
  const auto before = DumpAll(dbs_.business_db);
  JobRun run = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","sampleSize":20})");
  EXPECT_EQ(run.err.cause().message(), kSeededFailure);
  EXPECT_EQ(CountLines(run.lines), kSeededCounts);
  EXPECT_EQ(SampleLines(run.lines, "user.face_url"),
            (std::vector<std::string>{
                kOld + "face/d1.png -> " + kNew + "face/d1.png",
                kOld + "face/d2.png?v=" + kOld + " -> " + kNew + "face/d2.png?v=" + kOld}));
  EXPECT_EQ(SampleLines(run.lines, "group.face_url"),
            (std::vector<std::string>{kOld + " -> " + kNew}));
  std::vector<std::string> msg_samples = {
      "decode error: error decoding key msgs.0.msg.seq: cannot decode string into an integer type",
      "doc=" + conv_ + ":0 msgs.0.msg.content updated",
      "doc=" + conv_ + ":0 msgs.0.msg.sender_face_url updated",
      "doc=" + conv_ + ":0 msgs.4.msg.content updated",
      "doc=sg_" + conv_ + ":1 msgs.0.msg.content updated",
      "doc=sg_" + conv_ + ":1 msgs.1.msg.sender_face_url updated",
      "doc=sg_" + conv_ + ":1 msgs.2.msg.content updated"};
  std::sort(msg_samples.begin(), msg_samples.end());
  EXPECT_EQ(SampleLines(run.lines, "msg"), msg_samples);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[run.lines.size() - 2],
            "dry-run complete, rerun with mode=apply to write changes");
  EXPECT_EQ(run.lines.back(), std::string("url-rewrite failed: ") + kSeededFailure)
      << "the mode as passed, and no batch";
  EXPECT_EQ(run.records.size(), run.lines.size()) << "each line also goes to the logger";

  EXPECT_EQ(DumpAll(dbs_.business_db), before) << "a dry run writes nothing";
  EXPECT_EQ(Count(dbs_.business_db, kBackupCollection, "{}"), 0);

  // Given a batch, a dry run still writes no backups and reports the batch as passed.
  JobRun with_batch =
      RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"dry-run","batchId":"b-dry"})");
  EXPECT_EQ(with_batch.err.message(),
            std::string("url-rewrite dry-run failed (batch_id=b-dry): ") + kSeededFailure);
  EXPECT_EQ(Count(dbs_.business_db, kBackupCollection, "{}"), 0);
  EXPECT_EQ(DumpAll(dbs_.business_db), before);
}

TEST_F(URLRewriteJobTest, SampleSizeLimitsEveryTarget) {
  Seed();
  JobRun run = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","sampleSize":1})");
  EXPECT_EQ(run.err.cause().message(), kSeededFailure);
  EXPECT_EQ(CountLines(run.lines), kSeededCounts) << "counting goes on past the samples";
  EXPECT_EQ(SampleLines(run.lines, "user.face_url").size(), 1u);
  EXPECT_EQ(SampleLines(run.lines, "msg").size(), 1u);

  JobRun defaults = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","sampleSize":-4})");
  EXPECT_EQ(defaults.err.cause().message(), kSeededFailure);
  EXPECT_EQ(SampleLines(defaults.lines, "msg").size(), 5u) << "below 1 means 5";
}

TEST_F(URLRewriteJobTest, ApplyBacksUpThenRewritesAndRollbackRestores) {
  Seed();
  const auto before = DumpAll(dbs_.business_db);
  JobRun run = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply"})");
  EXPECT_EQ(run.err.cause().message(), kSeededFailure);
  EXPECT_EQ(CountLines(run.lines), kSeededCounts);
  ASSERT_GE(run.lines.size(), 2u);
  std::smatch m;
  const std::string complete = run.lines[run.lines.size() - 2];
  ASSERT_TRUE(
      std::regex_match(complete, m, std::regex(R"(apply complete, batch_id=(urlrewrite-\d{14}))")))
      << complete;
  const std::string batch = m[1];
  EXPECT_EQ(run.lines.back(), std::string("url-rewrite failed: ") + kSeededFailure);
  EXPECT_EQ(run.err.message(),
            "url-rewrite apply failed (batch_id=" + batch + "): " + kSeededFailure);
  // The record's result carries the batch, for a rollback, and the counts the lines show; the
  // failed document is the message that cannot be decoded.
  {
    std::string parts;
    int64_t scanned = 0, changed = 0;
    for (const std::string& line : CountLines(run.lines)) {
      std::smatch c;
      ASSERT_TRUE(std::regex_match(line, c, std::regex(R"(\[(.*)\] scanned=(\d+) updated=(\d+))")))
          << line;
      scanned += std::stoll(c[2]);
      changed += std::stoll(c[3]);
      absl::StrAppend(&parts, parts.empty() ? "" : ",", R"({"name":")", c[1].str(),
                      R"(","scanned":)", c[2].str(), R"(,"changed":)", c[3].str(), R"(,"failed":)",
                      c[1] == "msg" ? 1 : 0, "}");
    }
    EXPECT_EQ(run.result,
              absl::StrCat(R"({"batchId":")", batch, R"(","mode":"apply","scanned":)", scanned,
                           R"(,"changed":)", changed, R"(,"failed":1,"parts":[)", parts, "]}"));
  }

  const auto& db = dbs_.business_db;
  EXPECT_EQ(Field(db, "wallets", "0000000000000000000000a1", "real_name_auth.id_card_photo_front"),
            kNew + "id/1f.jpg");
  EXPECT_EQ(Field(db, "wallets", "0000000000000000000000a1", "real_name_auth.id_card_photo_back"),
            kNew + "id/1b.jpg");
  EXPECT_EQ(Field(db, "wallets", "0000000000000000000000a1", "user_id"), "u1");
  EXPECT_EQ(Field(db, "favorites", "0000000000000000000000b1", "thumbnail"), kNew + "fav/a_t.png");
  EXPECT_EQ(Field(db, "favorites", "0000000000000000000000b1", "link_url"),
            "https://news.example/1");
  EXPECT_EQ(Field(db, "attribute", "0000000000000000000000c2", "face_url"), kNew + "face/c2.png");
  EXPECT_EQ(Field(db, "user", "0000000000000000000000d2", "face_url"),
            kNew + "face/d2.png?v=" + kOld)
      << "only the leading occurrence";
  EXPECT_EQ(Field(db, "user", "0000000000000000000000d3", "face_url"),
            "HTTP://OLD.EXAMPLE.COM/face/d3.png");
  EXPECT_EQ(Field(db, "user", "0000000000000000000000d4", "face_url.0"), kOld + "face/d4.png");
  EXPECT_EQ(Field(db, "group", "0000000000000000000000e1", "face_url"), kNew);
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.0.msg.content"),
            R"({"size":12,"url":")" + kNew + R"(img/1.png"})");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.0.msg.sender_face_url"),
            kNew + "face/d1.png");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.3.msg.content"),
            R"({"text":"see )" + kOld + R"(img/2.png"})");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.4.msg.content"),
            R"({"data":"{\"duration\":3,\"url\":\")" + kNew + R"(v.mp4\"}","type":2})");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f2", "msgs.2.msg.content"), kNew + "b.png");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f3", "msgs.0.msg.content"), kOld + "c.png")
      << "a document that cannot be decoded is left alone";

  // One record per changed value, each naming the old and the new value.
  EXPECT_EQ(Count(db, kBackupCollection, "{}"), 15);
  EXPECT_EQ(Count(db, kBackupCollection, R"({"batch_id":")" + batch + R"("})"), 15);
  EXPECT_EQ(Count(db, kBackupCollection, R"({"collection":"msg"})"), 6);
  EXPECT_EQ(Count(db, kBackupCollection,
                  R"({"collection":"user","field":"face_url","document_id":)" +
                      Oid("0000000000000000000000d1") + R"(,"old_value":")" + kOld +
                      R"(face/d1.png","new_value":")" + kNew + R"(face/d1.png"})"),
            1);
  EXPECT_EQ(
      Count(
          db, kBackupCollection,
          R"({"collection":"msg","field":"msgs.4.msg.content","created_at":{"$gt":{"$date":"2020-01-01T00:00:00Z"}}})"),
      1);

  // Nothing is left to change.
  JobRun again = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}"})");
  EXPECT_EQ(again.err.cause().message(), kSeededFailure);
  for (const std::string& l : CountLines(again.lines)) {
    if (l.rfind("[user.face_url]", 0) == 0 || l.rfind("[msg]", 0) == 0) continue;
    EXPECT_NE(l.find("updated=0"), std::string::npos) << l;
  }

  // Rollback restores every value exactly, and can be repeated.
  JobRun rollback = RunJob(R"({"mode":"rollback","batchId":")" + batch + R"("})");
  ASSERT_OK(rollback.err) << rollback.err.message();
  EXPECT_EQ(rollback.result, R"({"batchId":")" + batch + R"(","mode":"rollback"})");
  EXPECT_EQ(rollback.lines,
            (std::vector<std::string>{"rollback complete, batch_id=" + batch,
                                      "url-rewrite finished, mode=rollback batch_id=" + batch}));
  EXPECT_EQ(DumpAll(db), before);
  JobRun twice = RunJob(R"({"mode":"rollback","batchId":")" + batch + R"("})");
  ASSERT_OK(twice.err) << twice.err.message();
  EXPECT_EQ(DumpAll(db), before);
  EXPECT_EQ(Count(db, kBackupCollection, "{}"), 15) << "records outlive the rollback";

  JobRun unknown = RunJob(R"({"mode":"rollback","batchId":"no-such-batch"})");
  EXPECT_EQ(unknown.err.message(),
            "url-rewrite rollback failed (batch_id=no-such-batch): no backup records found for "
            "batch_id no-such-batch");
  EXPECT_EQ(unknown.lines,
            (std::vector<std::string>{"url-rewrite failed: no backup records found for batch_id "
                                      "no-such-batch"}));
}

TEST_F(URLRewriteJobTest, RollbackLastRecordWinsAndCollectionsInOrder) {
  const auto& db = dbs_.business_db;
  Put(db, "user", R"({"_id":)" + Oid("0000000000000000000000d1") + R"(,"face_url":"now"})");
  Put(db, "msg",
      R"({"_id":)" + Oid("0000000000000000000000f1") +
          R"(,"msgs":[{"msg":{"content":"c-now","sender_face_url":"s-now"}}]})");
  // Two apply runs reusing a batch left two records for one field; the later one wins.
  for (
      const std::string& rec : {
          R"({"batch_id":"b","collection":"user","document_id":)" +
              Oid("0000000000000000000000d1") +
              R"(,"field":"face_url","old_value":"first","new_value":"x","created_at":{"$date":"2024-01-01T00:00:00Z"}})",
          R"({"batch_id":"b","collection":"msg","document_id":)" + Oid("0000000000000000000000f1") +
              R"(,"field":"msgs.0.msg.content","old_value":"c-old","new_value":"x"})",
          R"({"batch_id":"b","collection":"msg","document_id":)" + Oid("0000000000000000000000f1") +
              R"(,"field":"msgs.0.msg.sender_face_url","old_value":"s-old","new_value":"x"})",
          R"({"batch_id":"other","collection":"user","document_id":)" +
              Oid("0000000000000000000000d1") +
              R"(,"field":"face_url","old_value":"not this batch","new_value":"x"})",
      }) {
    Put(db, kBackupCollection, rec);
  }
  // Read after the first record (same collection, document and field), so it wins.
  Put(db, kBackupCollection,
      R"({"batch_id":"b","collection":"user","document_id":)" + Oid("0000000000000000000000d1") +
          R"(,"field":"face_url","old_value":"second","new_value":"x"})");

  std::vector<std::string> lines;
  Params p;
  p.batch_id = "b";
  const MongoBusinessDatabase biz(db);
  Error err = RollbackBatch(Context(), *biz.collection(kBackupCollection), biz, p,
                            [&](const std::string& l) { lines.push_back(l); });
  ASSERT_OK(err) << err.message();
  EXPECT_EQ(lines, (std::vector<std::string>{"rollback complete, batch_id=b"}));
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.0.msg.content"), "c-old");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.0.msg.sender_face_url"), "s-old");
  // FerretDB keeps ties of a sort in no fixed order; either record may be read last.
  auto restored = Field(db, "user", "0000000000000000000000d1", "face_url");
  EXPECT_TRUE(restored == "second" || restored == "first") << restored.value_or("<none>");

  // A record that cannot be decoded stops the rollback before anything is written.
  Put(db, kBackupCollection,
      R"({"batch_id":"bad","collection":"user","document_id":)" + Oid("0000000000000000000000d1") +
          R"(,"field":7,"old_value":"x"})");
  Put(db, kBackupCollection,
      R"({"batch_id":"bad","collection":"msg","document_id":)" + Oid("0000000000000000000000f1") +
          R"(,"field":"msgs.0.msg.content","old_value":"never"})");
  p.batch_id = "bad";
  err = RollbackBatch(Context(), *biz.collection(kBackupCollection), biz, p, nullptr);
  EXPECT_EQ(err.message(),
            "decode backup doc: error decoding key field: cannot decode 32-bit integer into a "
            "string type");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.0.msg.content"), "c-old");
}

TEST_F(URLRewriteJobTest, PrefixWithRegexCharactersMatchesLiterally) {
  const auto& db = dbs_.business_db;
  const std::string odd = "http://a.b/(x)?[y]+{z}$^|*\\/";
  Put(db, "user",
      R"({"_id":)" + Oid("0000000000000000000000d1") + R"(,"face_url":)" +
          json::Quote(odd + "1.png") + "}");
  // Would match the unescaped pattern: '.' any character, "(x)?" optional.
  Put(db, "user",
      R"({"_id":)" + Oid("0000000000000000000000d2") +
          R"(,"face_url":"http://aXb/[y]+{z}$^|*\\/2.png"})");
  // In JSON text a backslash is always escaped, so only plain text holds this prefix as it is.
  PutMsg(db, "0000000000000000000000f1", conv_ + ":0",
         {Entry(1, odd + "m.png"), Entry(2, R"({"u":"http://aXb/[y]+{z}$^|*\/m.png"})")});
  std::string params = absl::StrCat(R"({"mode":"apply","batchId":"odd","oldPrefix":)",
                                    json::Quote(odd), R"(,"newPrefix":"s3://b/"})");
  JobRun run = RunJob(params);
  ASSERT_OK(run.err) << run.err.message();
  auto counts = CountLines(run.lines);
  EXPECT_EQ(counts[7], "[user.face_url] scanned=1 updated=1");
  EXPECT_EQ(counts[10], "[msg] scanned=1 updated=1");
  EXPECT_EQ(Field(db, "user", "0000000000000000000000d1", "face_url"), "s3://b/1.png");
  EXPECT_EQ(Field(db, "msg", "0000000000000000000000f1", "msgs.0.msg.content"), "s3://b/m.png");
}

// `n` users whose avatar is on the old prefix, numbered in `n`.
void InsertUsersOnTheOldPrefix(const mongo::Database& db, int n) {
  // `docs` owns the documents and `list` borrows pointers to them. The pointers stay valid while
  // `docs` grows, because growing moves the owning handles and not the documents they point to.
  std::vector<mongo::BsonPtr> docs;
  std::vector<const bson_t*> list;
  for (int i = 0; i < n; ++i) {
    docs.push_back(
        FromJSON(absl::StrCat(R"({"face_url":")", kOld, "face/", i, R"(.png","n":)", i, "}")));
    list.push_back(docs.back().get());
  }
  ASSERT_OK(db.collection("user").InsertMany(Context(), list));
}

TEST_F(URLRewriteJobTest, ApplyOverMoreDocumentsThanOneCursorBatch) {
  const auto& db = dbs_.business_db;
  constexpr int kUsers = 350;
  InsertUsersOnTheOldPrefix(db, kUsers);
  // A dry run tells its counts after each batch of the target under way, not only per target.
  struct Told {
    size_t done;      // targets done
    size_t targets;   // targets so far, the one under way included
    int64_t scanned;  // documents of the last of them
  };
  std::vector<Told> told;
  auto dry = DecodeParams(absl::StrReplaceAll(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}"})",
                                              {{"{OLD}", kOld}, {"{NEW}", kNew}}));
  ASSERT_OK(dry);
  ASSERT_OK(urlrewrite::Run(Context(), db, *dry, RedisConfig{}, nullptr,
                            [&told](const std::vector<Summary>& targets, size_t done) {
                              told.push_back({done, targets.size(), targets.back().scanned});
                            })
                .err);
  std::vector<int64_t> users;  // while the user target (the 8th) was under way
  for (const Told& t : told) {
    if (t.done == 7 && t.targets == 8) users.push_back(t.scanned);
  }
  EXPECT_EQ(users, (std::vector<int64_t>{50, 100, 150, 200, 250, 300, 350}));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().done, static_cast<size_t>(kTargetCount));
  EXPECT_EQ(told.back().targets, static_cast<size_t>(kTargetCount));
  JobRun run =
      RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"many"})");
  ASSERT_OK(run.err) << run.err.message();
  EXPECT_EQ(CountLines(run.lines)[7],
            absl::StrCat("[user.face_url] scanned=", kUsers, " updated=", kUsers));
  EXPECT_EQ(Count(db, "user", R"({"face_url":{"$regex":"^https://cdn\\.example\\.net/im/face/"}})"),
            kUsers);
  EXPECT_EQ(Count(db, kBackupCollection, R"({"batch_id":"many"})"), kUsers);
}

TEST_F(URLRewriteJobTest, CancelledRunStopsAtTheFirstQuery) {
  Seed();
  const auto before = DumpAll(dbs_.business_db);
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  JobRun run = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"c"})",
                      nullptr, ctx);
  const std::string cause =
      "rewrite wallets.real_name_auth.id_card_photo_front: find docs: context canceled";
  EXPECT_EQ(run.err.message(), "url-rewrite apply failed (batch_id=): " + cause)
      << "nothing was written, so there is no batch to report";
  EXPECT_TRUE(Is(run.err, kCanceled));
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "[wallets.real_name_auth.id_card_photo_front] scanned=0 updated=0",
                "[wallets.real_name_auth.id_card_photo_front] sample: find error: context canceled",
                "url-rewrite failed: " + cause}));
  EXPECT_EQ(DumpAll(dbs_.business_db), before);
}

// Runs the package's Run over `db`, collecting the log lines.
RunResult RunOver(const BusinessDatabase& db, const std::string& params,
                  std::vector<std::string>* lines) {
  // Skips the handler so that a FaultyDatabase can be passed in place of the real one. Errors
  // therefore lack the handler's "url-rewrite ... failed" text, and the log lacks its closing
  // line. The Redis settings are empty, so this helper suits dry-run, apply and rollback, not
  // cache invalidation.
  auto p = DecodeParams(absl::StrReplaceAll(params, {{"{OLD}", kOld}, {"{NEW}", kNew}}));
  EXPECT_OK(p);
  return Run(Context(), db, *p, RedisConfig{},
             [lines](const std::string& l) { lines->push_back(l); });
}

// A database that freezes mid-run for longer than a store call may wait (an election, a stalled
// disk) delays the apply; it neither cuts it short nor lets it report a partial pass as complete.
TEST_F(URLRewriteJobTest, ApplyWaitsOutAFrozenDatabase) {
  testutil::PrivateFerretDB ferret;
  mongo::Databases dbs = testutil::MustConnect(ferret.Config("urlfreeze"));
  constexpr int kUsers = 250;
  InsertUsersOnTheOldPrefix(dbs.business_db, kUsers);

  // The server freezes for 7 s (longer than the 5 s that bounds a store call) once the pass has
  // gone through the cursor's first batch (101 documents), so the next batch's read waits for it.
  FaultyDatabase db(dbs.business_db);
  int user_docs = 0;
  std::thread thaw;
  db.after_doc = [&](const std::string& coll, int place) {
    if (coll != "user") return;
    user_docs = place;
    if (place != 101) return;
    ASSERT_EQ(::kill(ferret.pid(), SIGSTOP), 0);
    ASSERT_TRUE(testutil::WaitStopped(ferret.pid()));
    thaw = std::thread([&] {
      absl::SleepFor(absl::Seconds(7));
      ::kill(ferret.pid(), SIGCONT);
    });
  };
  std::vector<std::string> lines;
  RunResult r = RunOver(
      db, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"frozen"})", &lines);
  if (thaw.joinable()) thaw.join();
  ASSERT_OK(r.err) << r.err.message();
  EXPECT_EQ(user_docs, kUsers);
  EXPECT_EQ(CountLines(lines)[7],
            absl::StrCat("[user.face_url] scanned=", kUsers, " updated=", kUsers));
  EXPECT_EQ(Count(dbs.business_db, "user",
                  R"({"face_url":{"$regex":"^https://cdn\\.example\\.net/im/face/"}})"),
            kUsers);
  EXPECT_EQ(Count(dbs.business_db, kBackupCollection, R"({"batch_id":"frozen"})"), kUsers);
}

TEST_F(URLRewriteJobTest, FailedMessageUpdateReportsTheBatchThatHoldsBackups) {
  Seed();
  const auto before = DumpAll(dbs_.business_db);
  FaultyDatabase db(dbs_.business_db);
  db.fail_update = {"msg"};
  std::vector<std::string> lines;
  RunResult r = RunOver(db, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply"})", &lines);
  EXPECT_EQ(r.err.message(), "rewrite msg collection: update msg doc: injected update failure");
  ASSERT_TRUE(std::regex_match(r.batch_id, std::regex(R"(urlrewrite-\d{14})"))) << r.batch_id;
  EXPECT_TRUE(CountLines(lines).empty()) << "no summary after a failed message pass";
  // The plain-field passes' records and those of the failed write's batch (both changed message
  // documents, three records each) sit under that batch.
  EXPECT_EQ(Count(dbs_.business_db, kBackupCollection, R"({"batch_id":")" + r.batch_id + R"("})"),
            9 + 6);
  EXPECT_EQ(Field(dbs_.business_db, "user", "0000000000000000000000d1", "face_url"),
            kNew + "face/d1.png");

  // The reported batch undoes what was written.
  db.fail_update.clear();
  lines.clear();
  RunResult undo = RunOver(db, R"({"mode":"rollback","batchId":")" + r.batch_id + R"("})", &lines);
  ASSERT_OK(undo.err) << undo.err.message();
  EXPECT_EQ(DumpAll(dbs_.business_db), before);

  // A failed message pass that wrote nothing reports no batch.
  db.fail_find = {"msg"};
  RunResult dry =
      RunOver(db, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","batchId":"given"})", &lines);
  EXPECT_EQ(dry.err.message(), "rewrite msg collection: find msg docs: injected find failure");
  EXPECT_EQ(dry.batch_id, "");
  RunResult nothing =
      RunOver(db, R"({"oldPrefix":"http://nowhere/","newPrefix":"{NEW}","mode":"apply"})", &lines);
  EXPECT_FALSE(nothing.err.ok());
  EXPECT_EQ(nothing.batch_id, "");
}

TEST_F(URLRewriteJobTest, NoValueIsWrittenWithoutItsBackup) {
  Seed();
  const auto before = DumpAll(dbs_.business_db);
  FaultyDatabase db(dbs_.business_db);
  db.fail_insert = {kBackupCollection};
  std::vector<std::string> lines;
  RunResult r = RunOver(
      db,
      R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"nb","sampleSize":20})",
      &lines);
  // Each changed document whose backup failed, and the one that cannot be decoded.
  EXPECT_EQ(r.err.message(), "12 documents failed");
  EXPECT_EQ(CountLines(lines), kSeededCounts) << "the changes are still counted";
  EXPECT_EQ(SampleLines(lines, "user.face_url"),
            (std::vector<std::string>{
                "backup error: injected insert failure", "backup error: injected insert failure",
                kOld + "face/d1.png -> " + kNew + "face/d1.png",
                kOld + "face/d2.png?v=" + kOld + " -> " + kNew + "face/d2.png?v=" + kOld}));
  auto msg_samples = SampleLines(lines, "msg");
  EXPECT_EQ(
      std::count(msg_samples.begin(), msg_samples.end(), "backup error: injected insert failure"),
      2);
  EXPECT_TRUE(db.Writes().empty());
  EXPECT_EQ(DumpAll(dbs_.business_db), before);
}

TEST_F(URLRewriteJobTest, InvalidUTF8KeepsItsBytesAfterThePrefix) {
  FaultyDatabase db(dbs_.business_db);
  auto user = FromJSON(R"({"_id":)" + Oid("0000000000000000000000d1") + "}");
  const std::string bad_avatar = kOld + "face/\xff\xfe.png";
  bson_append_utf8(user.get(), "face_url", -1, bad_avatar.data(),
                   static_cast<int>(bad_avatar.size()));
  db.crafted["user"].push_back(std::move(user));
  auto msg = FromJSON(R"({"_id":)" + Oid("0000000000000000000000f1") + R"(,"doc_id":"c:1"})");
  const std::string bad_content = kOld + "v\xc3.mp4";
  bson_t msgs, entry, payload;
  bson_append_array_begin(msg.get(), "msgs", -1, &msgs);
  bson_append_document_begin(&msgs, "0", -1, &entry);
  bson_append_document_begin(&entry, "msg", -1, &payload);
  bson_append_utf8(&payload, "content", -1, bad_content.data(),
                   static_cast<int>(bad_content.size()));
  bson_append_document_end(&entry, &payload);
  bson_append_document_end(&msgs, &entry);
  bson_append_array_end(msg.get(), &msgs);
  db.crafted["msg"].push_back(std::move(msg));

  std::vector<std::string> lines;
  RunResult r = RunOver(
      db,
      R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"utf","sampleSize":9})",
      &lines);
  ASSERT_OK(r.err) << r.err.message();
  auto counts = CountLines(lines);
  EXPECT_EQ(counts[7], "[user.face_url] scanned=1 updated=1");
  EXPECT_EQ(counts[10], "[msg] scanned=1 updated=1");
  // Only the prefix changes; the bytes after it are kept as they are, and each value's backup is
  // written before it.
  EXPECT_EQ(SampleLines(lines, "user.face_url"),
            (std::vector<std::string>{bad_avatar + " -> " + kNew + "face/\xff\xfe.png"}));
  EXPECT_EQ(db.Writes(),
            (std::vector<std::string>{"insert url_rewrite_backups 1", "update user 1",
                                      "insert url_rewrite_backups 1", "update msg 1"}));
  EXPECT_EQ(Count(dbs_.business_db, kBackupCollection, R"({"batch_id":"utf"})"), 2);
}

TEST_F(URLRewriteJobTest, PlainFieldUpdateFailuresBecomeSampleLines) {
  Seed();
  FaultyDatabase db(dbs_.business_db);
  db.fail_update = {"user"};
  std::vector<std::string> lines;
  RunResult r = RunOver(
      db, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"pf"})", &lines);
  // The two failed updates and the document that cannot be decoded.
  EXPECT_EQ(r.err.message(), "3 documents failed");
  EXPECT_EQ(r.batch_id, "pf");
  auto counts = CountLines(lines);
  ASSERT_EQ(counts.size(), 11u);
  EXPECT_EQ(counts[7], "[user.face_url] scanned=3 updated=2");
  auto user_samples = SampleLines(lines, "user.face_url");
  EXPECT_EQ(
      std::count(user_samples.begin(), user_samples.end(), "update error: injected update failure"),
      2);
  // The run went on: later targets were written, and the failed updates keep their backups.
  EXPECT_EQ(Field(dbs_.business_db, "group", "0000000000000000000000e1", "face_url"), kNew);
  EXPECT_EQ(Field(dbs_.business_db, "user", "0000000000000000000000d1", "face_url"),
            kOld + "face/d1.png");
  EXPECT_EQ(Count(dbs_.business_db, kBackupCollection, R"({"batch_id":"pf","collection":"user"})"),
            2);
}

// A query that fails or a cursor that breaks (a lost connection, a stalled server) leaves
// documents unvisited: the run ends as failed with the counts so far, never as complete, and an
// apply that wrote backups names its batch.
TEST_F(URLRewriteJobTest, BrokenCursorsEndTheRunAsFailed) {
  struct Case {
    const char* name;
    const char* params;
    std::string fail_find;  // the query of this collection fails
    std::string break_at;   // the cursor of this collection breaks after one document
    std::string err;
    std::vector<std::string> counts;  // the count lines logged; the last one as a prefix
    bool batch;                       // the batch is reported
  };
  const std::vector<Case> cases = {
      {"query of a plain target fails in a dry run",
       R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}"})",
       "favorites",
       "",
       "rewrite favorites.content: find docs: injected find failure",
       {kSeededCounts[0], kSeededCounts[1], "[favorites.content] scanned=0 updated=0"},
       false},
      {"plain cursor breaks in an apply",
       R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"bc"})",
       "",
       "user",
       "rewrite user.face_url: find docs: injected cursor break",
       {kSeededCounts[0], kSeededCounts[1], kSeededCounts[2], kSeededCounts[3], kSeededCounts[4],
        kSeededCounts[5], kSeededCounts[6], "[user.face_url] scanned=1 "},
       true},
      {"message cursor breaks in an apply",
       R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"bm"})",
       "",
       "msg",
       "rewrite msg collection: find msg docs: injected cursor break",
       {kSeededCounts[0], kSeededCounts[1], kSeededCounts[2], kSeededCounts[3], kSeededCounts[4],
        kSeededCounts[5], kSeededCounts[6], kSeededCounts[7], kSeededCounts[8], kSeededCounts[9],
        "[msg] scanned=1 "},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh databases
    Seed();
    FaultyDatabase db(dbs_.business_db);
    if (!c.fail_find.empty()) db.fail_find = {c.fail_find};
    if (!c.break_at.empty()) db.break_after[c.break_at] = 1;
    std::vector<std::string> lines;
    RunResult r = RunOver(db, c.params, &lines);
    EXPECT_EQ(r.err.message(), c.err);
    std::vector<std::string> got = CountLines(lines);
    ASSERT_EQ(got.size(), c.counts.size());
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], c.counts[i]);
    EXPECT_TRUE(absl::StartsWith(got.back(), c.counts.back())) << got.back();
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("complete"), std::string::npos) << line;
    }
    if (c.batch) {
      EXPECT_NE(r.batch_id, "");
      // What was written can be undone through the reported batch.
      EXPECT_GT(Count(dbs_.business_db, kBackupCollection, R"({"batch_id":")" + r.batch_id + "\"}"),
                0);
    } else {
      EXPECT_EQ(r.batch_id, "");
    }
  }

  // A rollback or cache invalidation whose backup cursor breaks changes nothing and fails.
  SetUp();
  Seed();
  FaultyDatabase db(dbs_.business_db);
  std::vector<std::string> lines;
  EXPECT_EQ(
      RunOver(db, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"rb"})",
              &lines)
          .err.message(),
      kSeededFailure);
  const auto applied = DumpAll(dbs_.business_db);
  db.break_after[kBackupCollection] = 1;
  db.ClearWrites();
  RunResult rollback = RunOver(db, R"({"mode":"rollback","batchId":"rb"})", &lines);
  EXPECT_EQ(rollback.err.message(), "find backup docs: injected cursor break");
  EXPECT_TRUE(db.Writes().empty());
  EXPECT_EQ(DumpAll(dbs_.business_db), applied);
}

TEST_F(URLRewriteJobTest, RollbackUpdatesOncePerDocumentCollectionsInByteOrder) {
  const auto& biz = dbs_.business_db;
  Put(biz, "user", R"({"_id":)" + Oid("0000000000000000000000d1") + R"(,"face_url":"{OLD}1.png"})");
  Put(biz, "user", R"({"_id":)" + Oid("0000000000000000000000d2") + R"(,"face_url":"{OLD}2.png"})");
  PutMsg(biz, "0000000000000000000000f1", conv_ + ":0",
         {Entry(1, "{OLD}a.png"), Entry(2, "hi", "{OLD}f.png")});
  const auto before = DumpAll(biz);
  FaultyDatabase db(biz);
  std::vector<std::string> lines;
  ASSERT_OK(RunOver(db,
                    R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"r3"})",
                    &lines)
                .err);
  EXPECT_EQ(Count(biz, kBackupCollection, R"({"batch_id":"r3"})"), 4);
  // A batch's backups go in, in one insert, before its updates, in one bulk write.
  const std::string backup = std::string("insert ") + kBackupCollection;
  EXPECT_EQ(db.Writes(), (std::vector<std::string>{backup + " 2", "update user 2", backup + " 2",
                                                   "update msg 1"}));

  db.ClearWrites();
  ASSERT_OK(RunOver(db, R"({"mode":"rollback","batchId":"r3"})", &lines).err);
  EXPECT_EQ(db.Writes(), (std::vector<std::string>{"update msg 1", "update user 2"}));
  EXPECT_EQ(DumpAll(biz), before);

  // A failed update stops the rollback: earlier collections are restored, later ones are not.
  ASSERT_OK(RunOver(db,
                    R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"r4"})",
                    &lines)
                .err);
  db.fail_update = {"user"};
  RunResult failed = RunOver(db, R"({"mode":"rollback","batchId":"r4"})", &lines);
  EXPECT_EQ(failed.err.message(), "rollback user: injected update failure");
  EXPECT_EQ(failed.batch_id, "r4");
  EXPECT_EQ(Field(biz, "msg", "0000000000000000000000f1", "msgs.0.msg.content"), kOld + "a.png");
  EXPECT_EQ(Field(biz, "user", "0000000000000000000000d1", "face_url"), kNew + "1.png");
}

void CreateUniqueIndex(const mongo::Database& db, const std::string& coll,
                       const std::string& keys) {
  auto created = db.RunCommand(
      Context(), *FromJSON(R"({"createIndexes":")" + coll + R"(","indexes":[{"key":)" + keys +
                           R"(,"name":"unique_for_test","unique":true}]})"));
  ASSERT_OK(created) << created.error().message();
}

// Lines of the log, in order, that start with `head`.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& head) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (absl::StartsWith(l, head)) out.push_back(l);
  }
  return out;
}

// The server refuses one write in the middle of a batch (a unique index, a duplicate backup
// record): that document alone is left as it was, every other one is backed up and rewritten,
// and the rollback of the batch restores every document.
TEST_F(URLRewriteJobTest, HalfWayRefusedWritesAreRolledBackCompletely) {
  constexpr int kUsers = 2 * static_cast<int>(kMaxUpdateStatements) + 20;
  constexpr int kRefused = static_cast<int>(kMaxUpdateStatements) + 10;  // mid second batch
  struct Case {
    const char* name;
    std::string indexed;  // the collection with a unique index
    std::string keys;
    std::string blocker;  // a document put in it beforehand
    std::string error;    // the sample line of the refused document
    int backups;          // records of the batch afterwards
    int on_new_prefix;    // users on the new prefix afterwards
  };
  const std::vector<Case> cases = {
      {"an update violates a unique index", "user", R"({"face_url":1})",
       absl::StrCat(R"({"face_url":")", kNew, "face/", kRefused, R"(.png"})"),
       "update error: ", kUsers, kUsers},  // all but the refused one, and the blocker
      {"a backup record violates a unique index", kBackupCollection,
       R"({"batch_id":1,"old_value":1})",
       absl::StrCat(R"({"batch_id":"hw","collection":"user","document_id":)",
                    Oid("0000000000000000000000ff"), R"(,"field":"face_url","old_value":")", kOld,
                    "face/", kRefused, R"(.png","new_value":"x"})"),
       "backup error: ", kUsers,  // the one put beforehand and all others
       kUsers - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh databases
    const auto& db = dbs_.business_db;
    InsertUsersOnTheOldPrefix(db, kUsers);
    CreateUniqueIndex(db, c.indexed, c.keys);
    Put(db, c.indexed, c.blocker);
    const auto before = DumpAll(db);

    FaultyDatabase faulty(db);
    std::vector<std::string> lines;
    RunResult r = RunOver(
        faulty,
        R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"hw","sampleSize":1000})",
        &lines);
    EXPECT_EQ(r.err.message(), "1 document failed") << "the refused one";
    EXPECT_EQ(CountLines(lines)[7],
              absl::StrCat("[user.face_url] scanned=", kUsers, " updated=", kUsers));
    const std::vector<std::string> errors =
        LinesStartingWith(lines, "[user.face_url] sample: " + c.error);
    EXPECT_EQ(errors.size(), 1u) << absl::StrJoin(errors, "\n");
    EXPECT_EQ(Count(db, kBackupCollection, R"({"batch_id":"hw"})"), c.backups);
    EXPECT_EQ(
        Count(db, "user", R"({"face_url":{"$regex":"^https://cdn\\.example\\.net/im/face/"}})"),
        c.on_new_prefix);
    EXPECT_EQ(Count(db, "user",
                    absl::StrCat(R"({"n":)", kRefused, R"(,"face_url":")", kOld, "face/", kRefused,
                                 R"(.png"})")),
              1)
        << "the refused document is left as it was";

    lines.clear();
    ASSERT_OK(RunOver(faulty, R"({"mode":"rollback","batchId":"hw"})", &lines).err);
    EXPECT_EQ(DumpAll(db), before);
  }
}

// Another writer breaks a message document between the pass's read and its batch's update, so
// the bulk write fails half-way and ends the pass: every document of the batch is backed up,
// those before the failed one are rewritten, none after it. Once the other writer has put the
// document back, the rollback of the batch restores every document.
TEST_F(URLRewriteJobTest, MessageBatchFailingHalfWayIsRestorable) {
  const auto& db = dbs_.business_db;
  constexpr int kMsgs = static_cast<int>(kMaxUpdateStatements) + 20;
  for (int i = 0; i < kMsgs; ++i) {
    PutMsg(db, absl::StrFormat("0000000000000000%08x", i), absl::StrCat(conv_, ":", i),
           {Entry(i + 1, absl::StrCat("{OLD}img/", i, ".png"))});
  }
  const auto before = DumpAll(db);
  FaultyDatabase faulty(db);
  std::string broken;  // the _id (hex) of the document the other writer broke
  faulty.after_doc = [&](const std::string& coll, int place) {
    if (coll != "msg" || place != kMsgs) return;
    // Every document has been read and the last batch is not written yet: break the tenth of
    // those still holding the old prefix.
    std::vector<std::string> waiting;
    for (const std::string& d : Dump(db, "msg")) {
      if (d.find(kOld) == std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(d, m, std::regex(R"re(\$oid" : "([0-9a-f]{24})")re"))) << d;
      waiting.push_back(m[1]);
    }
    ASSERT_EQ(waiting.size(), kMsgs - kMaxUpdateStatements);
    broken = waiting[9];
    ASSERT_OK(db.collection("msg").UpdateOne(Context(), *FromJSON(R"({"_id":)" + Oid(broken) + "}"),
                                             *FromJSON(R"({"$set":{"msgs":"moved"}})")));
  };
  std::vector<std::string> lines;
  RunResult r = RunOver(
      faulty, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"mh"})", &lines);
  ASSERT_FALSE(broken.empty());
  EXPECT_TRUE(absl::StartsWith(r.err.message(), "rewrite msg collection: update msg doc: "))
      << r.err.message();
  EXPECT_EQ(r.batch_id, "mh");
  EXPECT_EQ(Count(db, kBackupCollection, R"({"batch_id":"mh"})"), kMsgs);
  const int64_t rewritten =
      Count(db, "msg", R"({"msgs.msg.content":{"$regex":"^https://cdn\\.example\\.net/im/"}})");
  EXPECT_GE(rewritten, static_cast<int64_t>(kMaxUpdateStatements));
  EXPECT_LT(rewritten, kMsgs - 1) << "nothing after the failed document is written";

  // The other writer puts the document back; then the batch's backups restore everything.
  ASSERT_OK(db.collection("msg").UpdateOne(
      Context(), *FromJSON(R"({"_id":)" + Oid(broken) + "}"),
      *FromJSON(absl::StrCat(R"({"$set":{"msgs":[)", Entry(0, "placeholder"), "]}}"))));
  lines.clear();
  ASSERT_OK(RunOver(faulty, R"({"mode":"rollback","batchId":"mh"})", &lines).err);
  auto after = DumpAll(db);
  EXPECT_EQ(after.at("user"), before.at("user"));
  // The put-back document differs only in the entry the rollback restores from its backup.
  EXPECT_EQ(Field(db, "msg", broken, "msgs.0.msg.content").value_or("").rfind(kOld, 0), 0u);
  int restored = 0;
  const std::vector<std::string>& original = before.at("msg");
  for (const std::string& d : after.at("msg")) {
    if (std::find(original.begin(), original.end(), d) != original.end()) {
      ++restored;
    }
  }
  EXPECT_EQ(restored, kMsgs - 1);
}

// A cursor that breaks at or around a batch boundary: the counts are exactly the documents read,
// and each of them is backed up and rewritten.
TEST_F(URLRewriteJobTest, CountsAreExactAtBatchBoundaries) {
  constexpr int kBatch = static_cast<int>(kMaxUpdateStatements);
  constexpr int kUsers = 2 * kBatch + 5;
  for (int read : {1, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch}) {
    SCOPED_TRACE(read);
    SetUp();
    const auto& db = dbs_.business_db;
    InsertUsersOnTheOldPrefix(db, kUsers);
    FaultyDatabase faulty(db);
    faulty.break_after["user"] = read;
    std::vector<std::string> lines;
    RunResult r = RunOver(
        faulty, R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"cb"})",
        &lines);
    EXPECT_EQ(r.err.message(), "rewrite user.face_url: find docs: injected cursor break");
    EXPECT_EQ(r.batch_id, "cb");
    ASSERT_EQ(CountLines(lines).size(), 8u);
    EXPECT_EQ(CountLines(lines)[7],
              absl::StrCat("[user.face_url] scanned=", read, " updated=", read));
    EXPECT_EQ(Count(db, kBackupCollection, R"({"batch_id":"cb"})"), read);
    EXPECT_EQ(
        Count(db, "user", R"({"face_url":{"$regex":"^https://cdn\\.example\\.net/im/face/"}})"),
        read);
  }
}

// Over several batches: per batch one insert of its backups, then one bulk update; the rollback
// updates in batches too and restores every document. A rate limit makes the batches smaller and
// spaces them out.
TEST_F(URLRewriteJobTest, BatchedApplyAndRollbackRestoreEveryDocument) {
  const std::string backup = std::string("insert ") + kBackupCollection;
  const std::string b = std::to_string(kMaxUpdateStatements);
  struct Case {
    const char* name;
    std::string limit;  // the maxDocsPerSecond member, if any
    int users;
    std::vector<std::string> apply_writes;     // of the user pass
    std::vector<std::string> rollback_writes;  // of the user collection
    absl::Duration at_least;                   // the apply's lower bound
  };
  const std::vector<Case> cases = {
      {"no limit",
       "",
       2 * static_cast<int>(kMaxUpdateStatements) + 7,
       {backup + " " + b, "update user " + b, backup + " " + b, "update user " + b, backup + " 7",
        "update user 7"},
       {"update user " + b, "update user " + b, "update user 7"},
       absl::ZeroDuration()},
      // 25 documents a second: batches of 25, the third no earlier than two seconds in.
      {"25 documents a second",
       R"(,"maxDocsPerSecond":25)",
       60,
       {backup + " 25", "update user 25", backup + " 25", "update user 25", backup + " 10",
        "update user 10"},
       {"update user 50", "update user 10"},
       absl::Seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto& db = dbs_.business_db;
    InsertUsersOnTheOldPrefix(db, c.users);
    const auto before = DumpAll(db);
    FaultyDatabase faulty(db);
    std::vector<std::string> lines;
    const absl::Time start = absl::Now();
    ASSERT_OK(RunOver(faulty,
                      R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"ba")" +
                          c.limit + "}",
                      &lines)
                  .err);
    EXPECT_GE(absl::Now() - start, c.at_least);
    EXPECT_EQ(CountLines(lines)[7],
              absl::StrCat("[user.face_url] scanned=", c.users, " updated=", c.users));
    EXPECT_EQ(faulty.Writes(), c.apply_writes);
    EXPECT_EQ(Count(db, kBackupCollection, R"({"batch_id":"ba"})"), c.users);

    faulty.ClearWrites();
    ASSERT_OK(RunOver(faulty, R"({"mode":"rollback","batchId":"ba"})", &lines).err);
    EXPECT_EQ(faulty.Writes(), c.rollback_writes);
    EXPECT_EQ(DumpAll(db), before);
  }
}

class CacheInvalidationTest : public URLRewriteJobTest {
 protected:
  void SetUp() override {
    URLRewriteJobTest::SetUp();
    auto client = redis::Connect(Context(), startup::RedisOptionsFor(cfg_));
    ASSERT_OK(client) << client.error().message();
    redis_ = *client;
  }
  void TearDown() override {
    if (redis_) redis_->Close();
  }

  void SetKeys(redis::Client& c, const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_OK(c.Command(Context(), {"SET", k, "cached"}));
  }
  bool Exists(redis::Client& c, const std::string& key) {
    auto r = c.Command(Context(), {"EXISTS", key});
    EXPECT_OK(r);
    return r.ok() && (*r)->integer == 1;
  }
  std::string Key(const std::string& conv, int seq) {
    return absl::StrCat("MSG_CACHE:", conv, ":", seq);
  }
  std::string ApplySeed() {
    Seed();
    JobRun run = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":")" +
                        conv_ + R"("})");
    EXPECT_EQ(run.err.cause().message(), kSeededFailure);
    return conv_;
  }

  std::shared_ptr<redis::Client> redis_;
};

TEST_F(CacheInvalidationTest, DeletesTheKeysOfChangedMessages) {
  const std::string batch = ApplySeed();
  const std::string group = "sg_" + conv_;
  // Changed: entries 0 and 4 of f1 (seq 11, 14) and entries 0 to 2 of f2, of which only
  // seq 21 is positive. Untouched: seq 12 and 13 of f1.
  const std::vector<std::string> changed = {Key(conv_, 11), Key(conv_, 14), Key(group, 21)};
  // Sequence numbers 12 and 13 belong to entries of a changed document that did not change
  // themselves, so deletion goes by entry and not by document. The group's 0 and -1 did change,
  // but sequence numbers below 1 give no key.
  const std::vector<std::string> kept = {Key(conv_, 12), Key(conv_, 13), Key(group, 0),
                                         Key(group, -1)};
  SetKeys(*redis_, changed);
  SetKeys(*redis_, kept);

  JobRun run = RunJob(R"({"mode":"invalidate-cache","batchId":")" + batch + R"("})", redis_);
  ASSERT_OK(run.err) << run.err.message();
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "invalidate-cache complete, batch_id=" + batch + " keys=3",
                           "url-rewrite finished, mode=invalidate-cache batch_id=" + batch}));
  for (const auto& k : changed) EXPECT_FALSE(Exists(*redis_, k)) << k;
  for (const auto& k : kept) EXPECT_TRUE(Exists(*redis_, k)) << k;
  EXPECT_OK(redis_->Ping(Context())) << "the shared client is not closed";

  // Repeating it deletes nothing more and still succeeds; without a shared client the job opens
  // its own connection (the worker's way).
  JobRun again = RunJob(R"({"mode":"invalidate-cache","batchId":")" + batch + R"("})");
  ASSERT_OK(again.err) << again.err.message();
  // Still 3, although the first run already removed them: the number counts the keys worked out
  // from the backups, not the ones Redis found.
  EXPECT_EQ(again.lines.front(), "invalidate-cache complete, batch_id=" + batch + " keys=3");
  for (const auto& k : kept) EXPECT_TRUE(Exists(*redis_, k)) << k;
}

TEST_F(CacheInvalidationTest, NoMessageRecordsMeansNoRedis) {
  Seed();
  JobRun apply = RunJob(
      R"({"oldPrefix":"{OLD}face/","newPrefix":"{NEW}face/","mode":"apply","batchId":"plain"})");
  ASSERT_OK(apply.err) << apply.err.message();
  ASSERT_EQ(CountLines(apply.lines)[10], "[msg] scanned=1 updated=1")
      << "the fixture's avatar in f1 changes too; remove that record";
  ASSERT_OK(dbs_.business_db.collection(kBackupCollection)
                .DeleteMany(Context(), *FromJSON(R"({"collection":"msg"})")));
  // Nothing listens here: touching Redis would fail the run.
  cfg_.redis_addr = absl::StrCat("127.0.0.1:", testutil::FreePort());
  JobRun run = RunJob(R"({"mode":"invalidate-cache","batchId":"plain"})");
  ASSERT_OK(run.err) << run.err.message();
  EXPECT_EQ(run.lines.front(), "invalidate-cache complete, batch_id=plain keys=0");

  // With keys to delete, the same address fails the connection.
  JobRun msgs = RunJob(R"({"oldPrefix":"{OLD}","newPrefix":"{NEW}","mode":"apply","batchId":"m"})");
  EXPECT_EQ(msgs.err.cause().message(), kSeededFailure);
  JobRun refused = RunJob(R"({"mode":"invalidate-cache","batchId":"m"})");
  EXPECT_EQ(refused.err.message().rfind(
                "url-rewrite invalidate-cache failed (batch_id=m): connect redis: ", 0),
            0u)
      << refused.err.message();

  cfg_.redis_addr = "";
  JobRun unset = RunJob(R"({"mode":"invalidate-cache","batchId":"plain"})");
  EXPECT_EQ(unset.err.message(),
            "url-rewrite invalidate-cache failed (batch_id=plain): REDIS_ADDR is not configured");
}

TEST_F(CacheInvalidationTest, MissingMessageDocumentFailsBeforeDeleting) {
  const std::string batch = ApplySeed();
  SetKeys(*redis_, {Key(conv_, 11), Key("sg_" + conv_, 21)});
  ASSERT_OK(dbs_.business_db.collection("msg").DeleteMany(
      Context(), *FromJSON(R"({"_id":)" + Oid("0000000000000000000000f1") + "}")));
  JobRun run = RunJob(R"({"mode":"invalidate-cache","batchId":")" + batch + R"("})", redis_);
  EXPECT_EQ(run.err.message(),
            "url-rewrite invalidate-cache failed (batch_id=" + batch +
                "): find msg doc 0000000000000000000000f1: mongo: no documents in result");
  EXPECT_TRUE(Exists(*redis_, Key(conv_, 11)));
  EXPECT_TRUE(Exists(*redis_, Key("sg_" + conv_, 21))) << "nothing is deleted";
}

TEST_F(CacheInvalidationTest, OwnConnectionAuthenticatesWithTheUserName) {
  const std::string batch = ApplySeed();
  cfg_.redis_addr = testutil::RequireEnv("SC_TEST_REDIS_AUTH_ADDR");
  cfg_.redis_username = testutil::RequireEnv("SC_TEST_REDIS_AUTH_USER");
  cfg_.redis_password = testutil::RequireEnv("SC_TEST_REDIS_AUTH_PASSWORD");
  auto acl = redis::Connect(Context(), startup::RedisOptionsFor(cfg_));
  ASSERT_OK(acl) << acl.error().message();
  SetKeys(**acl, {Key(conv_, 11), Key(conv_, 12)});

  // A user name the server does not know fails, so the name is really sent.
  const std::string user = cfg_.redis_username;
  cfg_.redis_username = "no-such-user";
  JobRun wrong = RunJob(R"({"mode":"invalidate-cache","batchId":")" + batch + R"("})");
  EXPECT_NE(wrong.err.message().find("connect redis: WRONGPASS"), std::string::npos)
      << wrong.err.message();
  EXPECT_TRUE(Exists(**acl, Key(conv_, 11)));

  cfg_.redis_username = user;
  JobRun run = RunJob(R"({"mode":"invalidate-cache","batchId":")" + batch + R"("})");
  ASSERT_OK(run.err) << run.err.message();
  EXPECT_FALSE(Exists(**acl, Key(conv_, 11)));
  EXPECT_TRUE(Exists(**acl, Key(conv_, 12)));
  (*acl)->Command(Context(), {"DEL", Key(conv_, 12)}).ok();
  (*acl)->Close();
}

}  // namespace
}  // namespace sc::urlrewrite
