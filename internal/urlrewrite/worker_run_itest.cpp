// Each mode of the URL rewrite job as a scheduled run of the real worker program, which has no
// shared Redis client: its cache invalidation opens a connection of its own and must
// authenticate with the configured user name.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "internal/urlrewrite/bson_test_util.h"
#include "pkg/errors/testing.h"
#include "pkg/json/encode.h"
#include "pkg/redis/client.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

// Seeds one user and one message holding the old URL prefix, then drives them through a dry run,
// apply, cache invalidation and rollback, checking the stored documents, execution records, worker
// output and Redis after the steps. Every run goes through the fixture: it stores a job, starts a
// worker process from the current configuration, polls the execution store and stops the process.
// The steps share the batch id given to apply, so their order matters: invalidation and rollback
// work on what apply recorded.
const std::string kOld = "http://old.example.com/";
const std::string kNew = "https://cdn.example.net/im/";

using urlrewrite::testing::FromJSON;

// Reads one string by dotted path, where a number picks an array element, as in
// "msgs.0.msg.content". A failed query, an absent document, a missing path and a non-string value
// all give nullopt, which equals no expected string, so the comparison fails instead of crashing.
// `id_json` is pasted in unquoted and must itself be valid JSON.
std::optional<std::string> Field(const mongo::Database& db, const std::string& coll,
                                 const std::string& id_json, const std::string& path) {
  auto found = db.collection(coll).FindOne(Context(), *FromJSON(R"({"_id":)" + id_json + "}"));
  if (!found.ok() || !found->has_value()) return std::nullopt;
  bson_iter_t it, leaf;
  if (!bson_iter_init(&it, found->value().get()) ||
      !bson_iter_find_descendant(&it, path.c_str(), &leaf) || !BSON_ITER_HOLDS_UTF8(&leaf)) {
    return std::nullopt;
  }
  // The iterator points into the document's own buffer, so the text is copied before `found` is
  // destroyed.
  return std::string(bson_iter_utf8(&leaf, nullptr));
}

class WorkerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testutil::ServiceConfig("urlrewrite_worker");
    cfg_.worker_http_port = testutil::FreePort();
    cfg_.redis_addr = testutil::RequireEnv("SC_TEST_REDIS_AUTH_ADDR");
    cfg_.redis_username = testutil::RequireEnv("SC_TEST_REDIS_AUTH_USER");
    cfg_.redis_password = testutil::RequireEnv("SC_TEST_REDIS_AUTH_PASSWORD");
    dbs_ = testutil::MustConnect(cfg_);
    dir_ = fs::temp_directory_path() / absl::StrCat("urlrewrite-worker-", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    mongo::Disconnect(dbs_);
  }

  // Starts the worker with one enabled job of the handler that runs every second, waits for its
  // first finished execution and stops the worker.
  model::JobExecution RunOnce(const std::string& params) {
    auto jobs = mongo::NewJobConfigStore(dbs_.meta_db);
    auto execs = mongo::NewJobExecutionStore(dbs_.meta_db);
    // Only one job is enabled at a time: the previous one is switched off first.
    if (last_job_) {
      mongo::ScopedBson filter, update;
      mongo::AppendIDFilter(filter.get(), *last_job_);
      AssertUpdate(
          dbs_.meta_db.collection("job_configs")
              .UpdateOne(Context(), *filter.get(), *FromJSON(R"({"$set":{"enabled":false}})")));
    }
    model::JobConfig job = model::NewJobConfig("url rewrite " + params, "url-rewrite");
    job.enabled = true;
    job.schedule_type = "interval";
    job.schedule_value = "1s";
    job.default_params = params;
    EXPECT_OK(jobs->Create(Context(), job));
    last_job_ = job.id;

    testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), testutil::EnvFor(cfg_),
                             dir_.string());
    std::optional<model::JobExecution> done;
    (void)testutil::Eventually(
        [&] {
          auto all = execs->List(Context());
          if (all.ok()) {
            for (const auto& e : *all) {
              if (e.job_config_id == job.id && e.status != "running") done = e;
            }
          }
          return done.has_value();
        },
        absl::Seconds(90));
    EXPECT_TRUE(worker.SignalWhenHandled(SIGTERM));
    testutil::ProcessResult res = worker.Wait(absl::Seconds(60));
    EXPECT_EQ(res.exit_code, 0) << res.output;
    EXPECT_TRUE(done.has_value()) << res.output;
    output_ = res.output;
    return done.value_or(model::JobExecution{});
  }

  // Fatal gtest assertions need a function returning void, which `RunOnce` is not. A failure here
  // leaves only this helper.
  static void AssertUpdate(const Result<mongo::UpdateResult>& r) {
    ASSERT_OK(r) << r.error().message();
  }

  config::Config cfg_;
  mongo::Databases dbs_;
  fs::path dir_;
  std::optional<model::ObjectID> last_job_;
  // Output of the latest worker only; each run overwrites it.
  std::string output_;
};

TEST_F(WorkerRunTest, EveryModeAsAScheduledRun) {
  const auto& biz = dbs_.business_db;
  const std::string conv = absl::StrCat("si_worker_", ::getpid());
  const std::string user_id = R"({"$oid":"0000000000000000000000d1"})";
  const std::string msg_id = R"({"$oid":"0000000000000000000000f1"})";
  ASSERT_OK(biz.collection("user").InsertOne(
      Context(), *FromJSON(R"({"_id":)" + user_id + R"(,"face_url":")" + kOld + R"(u.png"})")));
  const std::string content = R"({"url":")" + kOld + R"(a.png","size":12})";
  ASSERT_OK(biz.collection("msg").InsertOne(
      Context(),
      *FromJSON(absl::StrCat(R"({"_id":)", msg_id, R"(,"doc_id":")", conv,
                             R"(:0","msgs":[{"msg":{"seq":{"$numberLong":"8"},"content":)",
                             json::Quote(content), "}}]}"))));
  const std::string batch = absl::StrCat("worker-", ::getpid());
  const std::string prefixes =
      absl::StrCat(R"("oldPrefix":")", kOld, R"(","newPrefix":")", kNew, R"(")");

  model::JobExecution dry = RunOnce("{" + prefixes + "}");
  EXPECT_EQ(dry.status, "success") << dry.error_message;
  EXPECT_TRUE(absl::StrContains(dry.log_text, "[user.face_url] scanned=1 updated=1"))
      << dry.log_text;
  EXPECT_TRUE(absl::StrContains(dry.log_text, "[msg] scanned=1 updated=1")) << dry.log_text;
  EXPECT_TRUE(absl::EndsWith(dry.log_text, "url-rewrite finished, mode= batch_id="))
      << dry.log_text;
  EXPECT_TRUE(absl::StrContains(output_, "msg=\"url-rewrite finished, mode= batch_id=\" jobID="))
      << "each line also reaches the worker's logger";
  EXPECT_EQ(Field(biz, "user", user_id, "face_url"), kOld + "u.png");

  model::JobExecution apply =
      RunOnce(absl::StrCat(R"({"mode":"apply","batchId":")", batch, R"(",)", prefixes, "}"));
  EXPECT_EQ(apply.status, "success") << apply.error_message;
  EXPECT_TRUE(absl::StrContains(apply.log_text, "apply complete, batch_id=" + batch))
      << apply.log_text;
  EXPECT_EQ(Field(biz, "user", user_id, "face_url"), kNew + "u.png");
  EXPECT_EQ(Field(biz, "msg", msg_id, "msgs.0.msg.content"),
            R"({"size":12,"url":")" + kNew + R"(a.png"})");

  // The worker's own connection sends the configured user name: one the server does not know
  // is refused although the password alone would be accepted.
  const std::string user = cfg_.redis_username;
  cfg_.redis_username = "no-such-user";
  model::JobExecution refused =
      RunOnce(absl::StrCat(R"({"mode":"invalidate-cache","batchId":")", batch, R"("})"));
  EXPECT_EQ(refused.status, "failed");
  EXPECT_TRUE(absl::StrContains(refused.error_message, "): connect redis: WRONGPASS"))
      << refused.error_message;
  cfg_.redis_username = user;

  auto redis = redis::Connect(Context(), startup::RedisOptionsFor(cfg_));
  ASSERT_OK(redis) << redis.error().message();
  const std::string key = absl::StrCat("MSG_CACHE:", conv, ":8");
  ASSERT_OK((*redis)->Command(Context(), {"SET", key, "cached"}));
  model::JobExecution invalidate =
      RunOnce(absl::StrCat(R"({"mode":"invalidate-cache","batchId":")", batch, R"("})"));
  EXPECT_EQ(invalidate.status, "success") << invalidate.error_message;
  EXPECT_TRUE(absl::StrContains(invalidate.log_text,
                                "invalidate-cache complete, batch_id=" + batch + " keys=1"))
      << invalidate.log_text;
  auto exists = (*redis)->Command(Context(), {"EXISTS", key});
  ASSERT_OK(exists);
  EXPECT_EQ((*exists)->integer, 0);
  (*redis)->Close();

  model::JobExecution rollback =
      RunOnce(absl::StrCat(R"({"mode":"rollback","batchId":")", batch, R"("})"));
  EXPECT_EQ(rollback.status, "success") << rollback.error_message;
  EXPECT_EQ(Field(biz, "user", user_id, "face_url"), kOld + "u.png");
  EXPECT_EQ(Field(biz, "msg", msg_id, "msgs.0.msg.content"), content);

  model::JobExecution unknown = RunOnce(R"({"mode":"rollback","batchId":"none-such"})");
  EXPECT_EQ(unknown.status, "failed");
  EXPECT_EQ(unknown.error_message,
            "url-rewrite rollback failed (batch_id=none-such): no backup records found for "
            "batch_id none-such");
}

}  // namespace
}  // namespace sc
