#include "internal/urlrewrite/runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/urlrewrite/backup.h"
#include "internal/urlrewrite/cache.h"
#include "internal/urlrewrite/url_rewrite_handler.h"
#include "pkg/errors/testing.h"

namespace sc::urlrewrite {
namespace {

TEST(ValidateParamsTest, ModesAndRequiredMembers) {
  struct Case {
    std::string name;
    Params p;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"empty mode means dry run and needs prefixes", {}, "oldPrefix and newPrefix are required"},
      {"dry run with prefixes", {"a", "b", "", "", 0}, ""},
      {"explicit dry run", {"a", "b", "dry-run", "", 0}, ""},
      {"apply without batch", {"a", "b", "apply", "", 0}, ""},
      {"equal prefixes are fine", {"a", "a", "apply", "", 0}, ""},
      {"missing new prefix", {"a", "", "apply", "", 0}, "oldPrefix and newPrefix are required"},
      {"missing old prefix", {"", "b", "dry-run", "", 0}, "oldPrefix and newPrefix are required"},
      {"mode letter case counts", {"a", "b", "Apply", "", 0}, "invalid mode: Apply"},
      {"unknown mode before anything else", {"", "", "undo", "", 0}, "invalid mode: undo"},
      {"rollback needs a batch", {"a", "b", "rollback", "", 0}, "batchId is required for rollback"},
      {"rollback needs no prefixes", {"", "", "rollback", "b1", 0}, ""},
      {"invalidation needs a batch",
       {"", "", "invalidate-cache", "", 0},
       "batchId is required for invalidate-cache"},
      {"invalidation needs no prefixes", {"", "", "invalidate-cache", "b1", 0}, ""},
      {"a rate limit", {"a", "b", "apply", "", 0, 0.5}, ""},
      {"a negative rate limit",
       {"a", "b", "apply", "", 0, -1},
       "maxDocsPerSecond must be 0 (no limit) or a positive number, got -1"},
      {"a negative rate limit in a rollback",
       {"", "", "rollback", "b1", 0, -0.5},
       "maxDocsPerSecond must be 0 (no limit) or a positive number, got -0.5"},
      {"not a number",
       {"a", "b", "apply", "", 0, std::nan("")},
       "maxDocsPerSecond must be 0 (no limit) or a positive number, got nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateParams(c.p).message(), c.want);
  }
}

TEST(DecodeParamsTest, MembersTypesAndCase) {
  auto p = DecodeParams(
      R"({"OLDPREFIX":"http://o/","newPrefix":"http://n/","Mode":"apply","batchID":"b7",)"
      R"("sampleSize":2,"unknown":[1]})");
  ASSERT_OK(p) << p.error().message();
  EXPECT_EQ(p->old_prefix, "http://o/");
  EXPECT_EQ(p->new_prefix, "http://n/");
  EXPECT_EQ(p->mode, "apply");
  EXPECT_EQ(p->batch_id, "b7");
  EXPECT_EQ(p->sample_size, 2);
  EXPECT_EQ(p->max_docs_per_second, 0) << "no limit unless asked";
  auto limited = DecodeParams(R"({"maxDocsPerSecond":250.5})");
  ASSERT_OK(limited);
  EXPECT_EQ(limited->max_docs_per_second, 250.5);

  auto null_fields = DecodeParams(R"({"mode":null,"sampleSize":null})");
  ASSERT_OK(null_fields);
  EXPECT_EQ(null_fields->mode, "");
  EXPECT_EQ(null_fields->sample_size, 0);

  struct Bad {
    std::string text;
  };
  for (const Bad& b :
       {Bad{""}, Bad{"   "}, Bad{R"({"sampleSize":"3"})"}, Bad{"[]"}, Bad{R"({"mode":1})"},
        Bad{R"({"sampleSize":1.5})"}, Bad{"{"}, Bad{R"({"maxDocsPerSecond":"fast"})"}}) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(DecodeParams(b.text).ok());
  }
  EXPECT_EQ(DecodeParams("").error().message(), "EOF");
}

TEST(WriteBatchSizeTest, BelowTheStandInsLimitAndASecondsWorth) {
  struct Case {
    double rate;
    size_t want;
  };
  for (const Case& c :
       {Case{0, 50}, Case{1000, 50}, Case{50, 50}, Case{49.7, 49}, Case{10, 10}, Case{0.25, 1}}) {
    SCOPED_TRACE(c.rate);
    Params p;
    p.max_docs_per_second = c.rate;
    EXPECT_EQ(WriteBatchSize(p), c.want);
  }
  EXPECT_LT(kMaxUpdateStatements, 100u) << "the released stand-in never answers an update of 100";
}

MsgPayload Payload(std::string content, std::string avatar, int64_t seq = 1) {
  return MsgPayload{std::move(content), std::move(avatar), seq};
}

TEST(CollectMsgFieldUpdatesTest, PathsOrderAndBudget) {
  MsgDoc doc;
  doc.doc = "si_1_2:3";
  doc.msgs.resize(6);
  doc.msgs[0].msg = Payload(R"({"url":"http://o/a.png","size":12})", "http://other/f.png");
  // entry 1: no msg at all
  doc.msgs[2].msg = Payload("plain text with http://o/ inside", "");
  doc.msgs[3].msg = Payload("not json", "http://o/face.png");
  doc.msgs[4].msg = Payload("http://o/v.mp4", "http://o/g.png");
  doc.msgs[5].msg = Payload("", "");

  struct Case {
    int64_t budget;
    std::vector<std::string> samples;
  };
  const std::vector<std::string> all = {
      "doc=si_1_2:3 msgs.0.msg.content updated", "doc=si_1_2:3 msgs.3.msg.sender_face_url updated",
      "doc=si_1_2:3 msgs.4.msg.content updated", "doc=si_1_2:3 msgs.4.msg.sender_face_url updated"};
  const Case cases[] = {
      {10, all}, {4, all}, {2, {all[0], all[1]}}, {0, {}}, {-3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    MsgFieldUpdates got = CollectMsgFieldUpdates(doc, "http://o/", "https://n/", c.budget);
    const std::vector<FieldUpdate> want = {
        {"msgs.0.msg.content", R"({"url":"http://o/a.png","size":12})",
         R"({"size":12,"url":"https://n/a.png"})"},
        {"msgs.3.msg.sender_face_url", "http://o/face.png", "https://n/face.png"},
        {"msgs.4.msg.content", "http://o/v.mp4", "https://n/v.mp4"},
        {"msgs.4.msg.sender_face_url", "http://o/g.png", "https://n/g.png"},
    };
    EXPECT_EQ(got.changes, want);
    EXPECT_EQ(got.samples, c.samples);
  }

  MsgDoc untouched;
  untouched.msgs.resize(2);
  untouched.msgs[1].msg = Payload(R"({"url":"http://other/x"})", "http://other/f");
  EXPECT_TRUE(CollectMsgFieldUpdates(untouched, "http://o/", "https://n/", 5).changes.empty());
}

TEST(ParseMsgFieldIndexTest, Forms) {
  struct Case {
    std::string path;
    std::optional<int64_t> want;
  };
  // The index is a signed 64-bit decimal: a sign and leading zeros are accepted, blanks and
  // trailing letters are not, and 9223372036854775808 is one too large and gives no value. Fewer
  // than four dotted parts fail, while a fifth is ignored.
  const Case cases[] = {
      {"msgs.0.msg.content", 0},
      {"msgs.12.msg.sender_face_url", 12},
      {"msgs.007.msg.content", 7},
      {"msgs.+3.msg.content", 3},
      {"msgs.-1.msg.content", -1},
      {"msgs.3.msg", std::nullopt},
      {"msgs.3.msg.content.extra", 3},
      {"msgs.x.msg.content", std::nullopt},
      {"msgs..msg.content", std::nullopt},
      {"msgs.+.msg.content", std::nullopt},
      {"msgs.+-3.msg.content", std::nullopt},
      {"msgs.3x.msg.content", std::nullopt},
      {"msgs. 3.msg.content", std::nullopt},
      {"msgs.9223372036854775807.msg.content", INT64_MAX},
      {"msgs.9223372036854775808.msg.content", std::nullopt},
      {"msgs.-9223372036854775808.msg.content", INT64_MIN},
      {"Msgs.3.msg.content", std::nullopt},
      {"face_url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParseMsgFieldIndex(c.path), c.want);
  }
}

TEST(TrimDocIDSuffixTest, ConversationPart) {
  struct Case {
    std::string doc_id, want;
  };
  const Case cases[] = {
      {"si_1_2:7", "si_1_2"}, {"sg_group1:0", "sg_group1"},
      {"a:b:c", "a:b"},       {"plain", "plain"},
      {":7", ":7"},           {"::7", ":"},
      {"abc:", "abc"},        {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc_id);
    EXPECT_EQ(TrimDocIDSuffix(c.doc_id), c.want);
  }
}

TEST(DeduplicateStringsTest, KeepsFirstOccurrences) {
  // The order of first appearance counts, so b stays ahead of a, and an empty string is a value
  // like the others.
  EXPECT_EQ(DeduplicateStrings({"b", "a", "b", "c", "a", ""}),
            (std::vector<std::string>{"b", "a", "c", ""}));
  EXPECT_TRUE(DeduplicateStrings({}).empty());
}

TEST(BuildBackupDocsTest, OneRecordPerChange) {
  bson_value_t id;
  id.value_type = BSON_TYPE_INT64;
  id.value.v_int64 = 77;
  auto docs = BuildBackupDocs(
      "b1", "msg", id,
      {{"msgs.0.msg.content", "old0", "new0"}, {"msgs.0.msg.sender_face_url", "old1", "new1"}});
  ASSERT_EQ(docs.size(), 2u);
  int64_t created[2] = {0, 0};
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, docs[i].get(), "_id"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
    auto text = [&](const char* key) {
      bson_iter_t f;
      EXPECT_TRUE(bson_iter_init_find(&f, docs[i].get(), key) && BSON_ITER_HOLDS_UTF8(&f)) << key;
      return std::string(bson_iter_utf8(&f, nullptr));
    };
    EXPECT_EQ(text("batch_id"), "b1");
    EXPECT_EQ(text("collection"), "msg");
    EXPECT_EQ(text("field"), i == 0 ? "msgs.0.msg.content" : "msgs.0.msg.sender_face_url");
    EXPECT_EQ(text("old_value"), i == 0 ? "old0" : "old1");
    EXPECT_EQ(text("new_value"), i == 0 ? "new0" : "new1");
    ASSERT_TRUE(bson_iter_init_find(&it, docs[i].get(), "document_id"));
    ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_INT64) << "the id keeps its BSON type";
    EXPECT_EQ(bson_iter_int64(&it), 77);
    ASSERT_TRUE(bson_iter_init_find(&it, docs[i].get(), "created_at"));
    ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
    created[i] = bson_iter_date_time(&it);
  }
  EXPECT_EQ(created[0], created[1]);
  EXPECT_TRUE(BuildBackupDocs("b1", "msg", id, {}).empty());
  const std::vector<Error> unstored =
      InsertBackupBatch(Context(), nullptr, "b1", "msg", {{BsonValue(id), {{"p", "o", "n"}}}});
  ASSERT_EQ(unstored.size(), 1u);
  EXPECT_OK(unstored[0]) << "no collection: nothing to do";
}

// The handler's paths that end before any database or Redis work.
TEST(URLRewriteHandlerTest, EarlyFailures) {
  struct Case {
    std::string name;
    std::string params;
    std::string redis_addr;
    std::string want;
    std::vector<std::string> lines;  // the execution log
  };
  const Case cases[] = {
      {"no parameters", "", "", "parse params: EOF", {}},
      {"wrong member type",
       R"({"sampleSize":"5"})",
       "",
       "parse params: json: cannot unmarshal string into Go struct field Params.sampleSize of "
       "type int64",
       {}},
      {"empty object",
       "{}",
       "",
       "url-rewrite  failed (batch_id=): oldPrefix and newPrefix are required",
       {"url-rewrite failed: oldPrefix and newPrefix are required"}},
      {"mode letter case",
       R"({"mode":"Apply","oldPrefix":"a","newPrefix":"b"})",
       "",
       "url-rewrite Apply failed (batch_id=): invalid mode: Apply",
       {"url-rewrite failed: invalid mode: Apply"}},
      {"rollback without batch",
       R"({"mode":"rollback"})",
       "",
       "url-rewrite rollback failed (batch_id=): batchId is required for rollback",
       {"url-rewrite failed: batchId is required for rollback"}},
      {"invalidation without Redis",
       R"({"mode":"invalidate-cache","batchId":"b9"})",
       "",
       "url-rewrite invalidate-cache failed (batch_id=b9): REDIS_ADDR is not configured",
       {"url-rewrite failed: REDIS_ADDR is not configured"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records;
    jobdef::Runtime rt;
    rt.config.redis_addr = c.redis_addr;
    rt.logger = std::make_shared<log::Logger>([&](std::string_view l) { records.emplace_back(l); });
    auto collector = jobdef::NewLogCollector();
    URLRewriteHandler h;
    Error err = h.Run(Context(), rt,
                      {"65f0c0ffee0123456789abce", "65f0c0ffee0123456789abcd", "manual", c.params,
                       collector, nullptr});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(collector->Lines(), c.lines);
    ASSERT_EQ(records.size(), c.lines.size());
    for (const std::string& r : records) {
      EXPECT_NE(r.find("level=INFO"), std::string::npos) << r;
      EXPECT_NE(r.find("jobID=65f0c0ffee0123456789abcd executionID=65f0c0ffee0123456789abce"),
                std::string::npos)
          << r;
    }
  }
}

TEST(URLRewriteHandlerTest, KeepsTheCauseAndDescribesItself) {
  URLRewriteHandler h;
  EXPECT_EQ(h.Key(), "url-rewrite");
  EXPECT_EQ(h.Name(), "URL Rewrite");
  EXPECT_EQ(h.Description(),
            "Batch-rewrite URL prefixes in MongoDB (user avatars, message media, favorites). "
            "Supports dry-run, apply, rollback, and cache invalidation.");
  jobdef::Runtime rt;
  Error err = h.Run(Context(), rt, {"e", "j", "manual", "{}", nullptr, nullptr});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.cause().message(), "oldPrefix and newPrefix are required");
}

}  // namespace
}  // namespace sc::urlrewrite
