// The migration end to end: object records in FerretDB, two live S3-compatible servers that check
// signatures (S3_SRC_ENDPOINT, S3_DST_ENDPOINT with S3_ACCESS_KEY / S3_SECRET_KEY), and small
// scripted HTTP servers where a real one cannot misbehave on purpose. Each test works in
// databases and buckets of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "internal/s3migrate/runner.h"
#include "internal/s3migrate/s3_migrate_handler.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/indexes.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/json/encode.h"
#include "pkg/json/parse.h"
#include "pkg/s3/http_fixture_test_util.h"
#include "pkg/s3/object_io.h"

namespace sc::s3migrate {
namespace {

namespace fs = std::filesystem;
using s3::testing::FixtureConn;
using s3::testing::FixtureRequest;
using s3::testing::FixtureServer;

using s3::testing::Bytes;
using s3::testing::EnvOr;

// The settings of one S3 service as the job's parameters name them.
struct Service {
  // SetUp fills a Service by position, so the order of these members matters: swapping two would
  // still compile, as they are all strings.
  std::string endpoint, bucket, access, secret, region;
};

// The writer escapes the values, so an engine name or key with quotes stays valid JSON. Members
// come out in a fixed order, so equal arguments give equal text; ManualRunThroughTheApi relies on
// this when it compares the stored job with a second call.
std::string ParamsJSON(const std::string& src_engine, const Service& src,
                       const std::string& dst_engine, const Service& dst) {
  json::Writer w;
  w.BeginObject();
  w.Key("sourceEngine").String(src_engine).Key("sourceEndpoint").String(src.endpoint);
  w.Key("sourceBucket").String(src.bucket).Key("sourceAccessKey").String(src.access);
  w.Key("sourceSecretKey").String(src.secret).Key("sourceRegion").String(src.region);
  w.Key("destEngine").String(dst_engine).Key("destEndpoint").String(dst.endpoint);
  w.Key("destBucket").String(dst.bucket).Key("destAccessKey").String(dst.access);
  w.Key("destSecretKey").String(dst.secret).Key("destRegion").String(dst.region);
  w.EndObject();
  return *std::move(w).Finish();
}

// The parameters with further members (`"concurrency":8`, ...) added.
std::string WithMembers(std::string params, const std::string& members) {
  params.pop_back();  // the closing brace
  return absl::StrCat(params, ",", members, "}");
}

struct Outcome {
  Error err;
  std::vector<std::string> lines;  // the execution's log
  std::string logged;              // the process logger's output
  std::string result;              // the counts the run reported, as JSON
};

// A fixture peer's handler that grants the run's check of its keys (a bucket listing) and hands
// every other request to `transfer`.
FixtureServer::Handler GrantingChecks(FixtureServer::Handler transfer) {
  return [transfer = std::move(transfer)](FixtureRequest& req, FixtureConn& conn) {
    if (absl::StrContains(req.target, "list-type=2")) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    transfer(req, conn);
  };
}

// The requests of a fixture peer but its checks.
std::vector<FixtureRequest> Transfers(std::vector<FixtureRequest> requests) {
  std::erase_if(requests,
                [](const FixtureRequest& r) { return absl::StrContains(r.target, "list-type=2"); });
  return requests;
}

class S3MigrateTest : public ::testing::Test {
 protected:
  // The credentials have a default and the endpoints do not, since there is no server a test could
  // assume to be running.
  static void SetUpTestSuite() {
    src_endpoint_ = new std::string(testutil::RequireEnv("S3_SRC_ENDPOINT"));
    dst_endpoint_ = new std::string(testutil::RequireEnv("S3_DST_ENDPOINT"));
    access_ = new std::string(EnvOr("S3_ACCESS_KEY", "S3RVER"));
    secret_ = new std::string(EnvOr("S3_SECRET_KEY", "S3RVER"));
  }

  void SetUp() override {
    cfg_ = testutil::ServiceConfig("s3migrate");
    dbs_ = testutil::MustConnect(cfg_);
    coll_ = dbs_.business_db.collection(kObjectCollectionName);
    // As CREATE_BUSINESS_INDEXES=true makes it; a run without it logs a note (IndexNote).
    SetIndex(true);
    const std::string run =
        absl::StrCat(::getpid(), "-", absl::ToUnixMicros(absl::Now()) % 1000000000);
    src_ = {*src_endpoint_, "sc-mig-src-" + run, *access_, *secret_, ""};
    dst_ = {*dst_endpoint_, "sc-mig-dst-" + run, *access_, *secret_, ""};
    Error err = s3::CreateBucket(ctx_, Client(src_), src_.bucket);
    ASSERT_OK(err) << err.message();
    err = s3::CreateBucket(ctx_, Client(dst_), dst_.bucket);
    ASSERT_OK(err) << err.message();
  }
  void TearDown() override {
    // Leaves the peers as they were: every key this test may have made, then the buckets.
    for (const auto& [svc, bucket] :
         {std::pair{&src_, src_.bucket}, std::pair{&dst_, dst_.bucket}}) {
      const s3::PresignClient c = Client(*svc);
      for (const std::string& key : keys_) Delete(c, bucket, key);
      Delete(c, bucket, "");
    }
    mongo::Disconnect(dbs_);
  }
  // Creates or drops the index of the job's lookups on `s3`.
  void SetIndex(bool on) {
    if (on) {
      log::Logger quiet([](std::string_view) {});
      ASSERT_EQ(
          mongo::EnsureIndexes(ctx_, dbs_.business_db,
                               {{kObjectCollectionName, {{"engine", 1}, {"name", 1}}}}, quiet),
          1);
      return;
    }
    mongo::ScopedBson cmd;
    mongo::AppendString(cmd.get(), "dropIndexes", kObjectCollectionName);
    mongo::AppendString(cmd.get(), "index", kIndexName);
    auto reply = dbs_.business_db.RunCommand(ctx_, *cmd.get());
    ASSERT_OK(reply) << reply.error().message();
  }
  static constexpr const char* kIndexName = "engine_1_name_1";

  void Delete(const s3::PresignClient& c, const std::string& bucket, const std::string& key) {
    Result<s3::PresignedRequest> req = c.Presign("DELETE", bucket, key, {}, s3::kPresignExpiry);
    if (req.ok()) (void)s3::SendPresigned(ctx_, *req);
  }

  // The helpers sign with src_ and dst_ as SetUp left them. Tests that need a wrong secret or
  // another endpoint change a local copy, so GetDest still looks into the real destination bucket
  // after such a run.
  static s3::PresignClient Client(const Service& s) {
    return s3::PresignClient(s.endpoint, s.access, s.secret, s.region);
  }

  void PutSource(const std::string& key, const std::string& data, const std::string& type = "") {
    // Noted before the upload, so that an object which arrived although the call reported an error
    // is still removed.
    keys_.push_back(key);
    Error err = s3::PutObject(ctx_, Client(src_), src_.bucket, key, data, type);
    // A fatal assertion in a helper returns from the helper only; the test body goes on with the
    // failure recorded.
    ASSERT_OK(err) << key << ": " << err.message();
  }
  // A missing object is a successful result without a value, which lets tests assert absence. A
  // request that fails also gives nullopt, but marks the test as failed, so the two cannot be
  // confused.
  std::optional<s3::HttpResponse> GetDest(const std::string& key) {
    auto got = s3::GetObject(ctx_, Client(dst_), dst_.bucket, key);
    EXPECT_OK(got) << key << ": " << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }

  // Inserts one object record. `size` is written as given and not compared with any object, so a
  // test can state a wrong size or describe an object that was never uploaded.
  void AddRecord(const std::string& name, const std::string& engine, const std::string& key,
                 int64_t size, const std::string& type = "") {
    mongo::ScopedBson doc;
    mongo::AppendString(doc.get(), "name", name);
    mongo::AppendString(doc.get(), "engine", engine);
    mongo::AppendString(doc.get(), "key", key);
    BSON_APPEND_INT64(doc.get(), "size", size);
    // Without a type the member is left out altogether rather than stored as an empty string, so
    // both shapes of record are covered.
    if (!type.empty()) mongo::AppendString(doc.get(), "content_type", type);
    // A member that plays no part in the migration. EnginesOf expects it in each record it reads,
    // which would expose an update that replaces the whole document instead of setting the engine.
    mongo::AppendString(doc.get(), "owner", "itest");
    // The job may create this key in the destination even when the test never uploads it to the
    // source bucket, as with the scripted sources.
    keys_.push_back(key);
    auto id = coll_.InsertOne(ctx_, *doc.get());
    ASSERT_OK(id) << id.error().message();
  }
  // The engines of the records of `name`, sorted.
  std::vector<std::string> EnginesOf(const std::string& name) {
    mongo::ScopedBson filter;
    mongo::AppendString(filter.get(), "name", name);
    std::vector<std::string> out;
    // Names need not be unique, so the result is a list. Sorting makes comparisons independent of
    // the order in which the database returns the records.
    Error err = coll_.Find(ctx_, *filter.get(), {}, [&](const bson_t& doc) {
      std::string engine, owner;
      Error e = mongo::DocDecoder().String("engine", &engine).String("owner", &owner).Decode(doc);
      EXPECT_EQ(owner, "itest") << "a member the job does not own was changed";
      out.push_back(engine);
      return e;
    });
    EXPECT_OK(err) << err.message();
    std::sort(out.begin(), out.end());
    return out;
  }

  Outcome RunJob(const std::string& params, const Context& ctx = Context()) {
    Outcome out;
    jobdef::Runtime rt;
    rt.config = cfg_;
    rt.business_db = dbs_.business_db;
    rt.meta_db = dbs_.meta_db;
    rt.logger =
        std::make_shared<log::Logger>([&out](std::string_view line) { out.logged.append(line); });
    auto board = std::make_shared<jobdef::RunBoard>();
    jobdef::ExecuteRequest req{"65a0000000000000000000e1",
                               "65a0000000000000000000a1",
                               "manual",
                               params,
                               jobdef::NewLogCollector(),
                               board};
    out.err = S3MigrateHandler().Run(ctx, rt, req);
    out.lines = req.log_collector->Lines();
    if (const jobdef::RunBoard::Snapshot s = board->Read(); s.has_result) {
      out.result = jobdef::ResultJSON(s.result).text;
    }
    return out;
  }

  static std::string* src_endpoint_;
  static std::string* dst_endpoint_;
  static std::string* access_;
  static std::string* secret_;

  Context ctx_;
  config::Config cfg_;
  mongo::Databases dbs_;
  mongo::Collection coll_;
  Service src_, dst_;
  std::vector<std::string> keys_;  // keys that may exist in either bucket
};

std::string* S3MigrateTest::src_endpoint_ = nullptr;
std::string* S3MigrateTest::dst_endpoint_ = nullptr;
std::string* S3MigrateTest::access_ = nullptr;
std::string* S3MigrateTest::secret_ = nullptr;

TEST_F(S3MigrateTest, CopiesObjectsByteForByteAndSwitchesRecords) {
  struct Object {
    std::string name, key, data, type;
  };
  const std::vector<Object> objects = {
      {"empty", "empty/zero.bin", "", ""},
      {"small", "small.txt", "hello, object\n", "text/plain; charset=utf-8"},
      {"big", "deep/path/to/big.bin", Bytes(5 * 1024 * 1024 + 123, 7), "application/octet-stream"},
      {"untyped", "no-type/data.dat", Bytes(70000, 8), ""},
      {"odd key", "dir/with space/\xC3\xBCnicode+plus~tilde%25.txt", "odd", "text/plain"},
  };
  for (const Object& o : objects) {
    PutSource(o.key, o.data, o.type);
    AddRecord(o.name, "src-eng", o.key, static_cast<int64_t>(o.data.size()), o.type);
  }
  AddRecord("elsewhere", "third-eng", "elsewhere.bin", 1);

  Outcome out = RunJob(ParamsJSON("src-eng", src_, "dst-eng", dst_));
  ASSERT_OK(out.err) << out.err.message();
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "source engine=src-eng count=5",
                           "complete: migrated=5 skipped=0 failed=0 total=5",
                           "s3-migrate finished",
                       }));
  int64_t bytes = 0;
  for (const Object& o : objects) bytes += static_cast<int64_t>(o.data.size());
  EXPECT_EQ(out.result,
            absl::StrCat(R"({"migrated":5,"skipped":0,"failed":0,"total":5,"bytes":)", bytes, "}"));
  for (const Object& o : objects) {
    SCOPED_TRACE(o.name);
    std::optional<s3::HttpResponse> got = GetDest(o.key);
    ASSERT_TRUE(got.has_value()) << "not in the destination bucket";
    EXPECT_TRUE(got->body == o.data) << "content differs; " << got->body.size() << " bytes";
    if (!o.type.empty()) {
      EXPECT_EQ(got->Header("content-type").value_or(""), o.type);
    }
    EXPECT_EQ(EnginesOf(o.name), std::vector<std::string>{"dst-eng"});
  }
  EXPECT_EQ(EnginesOf("elsewhere"), std::vector<std::string>{"third-eng"});
  // The source keeps its objects.
  auto still = s3::GetObject(ctx_, Client(src_), src_.bucket, "small.txt");
  ASSERT_TRUE(still.ok() && still->has_value());
  // Each line reaches the process logger with the run's identifiers.
  EXPECT_TRUE(
      absl::StrContains(out.logged,
                        "msg=\"complete: migrated=5 skipped=0 failed=0 total=5\" "
                        "jobID=65a0000000000000000000a1 executionID=65a0000000000000000000e1"))
      << out.logged;
}

// Skipped and failed records keep their source engine; the next run picks up exactly those.
TEST_F(S3MigrateTest, RepeatedRunPicksUpWhatIsLeft) {
  PutSource("a.txt", "aaa");
  PutSource("b.txt", "bbb");
  AddRecord("a", "src-eng", "a.txt", 3);
  AddRecord("a", "dst-eng", "a.txt", 3);  // already there: skipped
  AddRecord("b", "src-eng", "b.txt", 3);
  AddRecord("late", "src-eng", "late.txt", 4);  // not uploaded yet
  const std::string params = ParamsJSON("src-eng", src_, "dst-eng", dst_);

  Outcome first = RunJob(params);
  EXPECT_EQ(first.err.message(), "s3-migrate failed: 1 of 3 objects failed");
  EXPECT_EQ(first.lines, (std::vector<std::string>{
                             "source engine=src-eng count=3",
                             "copy error name=late: source object not found: late.txt",
                             "complete: migrated=1 skipped=1 failed=1 total=3",
                             "s3-migrate failed: 1 of 3 objects failed",
                         }));
  EXPECT_EQ(EnginesOf("a"), (std::vector<std::string>{"dst-eng", "src-eng"}));
  EXPECT_EQ(EnginesOf("late"), std::vector<std::string>{"src-eng"});
  EXPECT_FALSE(GetDest("a.txt").has_value()) << "a skipped record was copied";
  EXPECT_FALSE(GetDest("late.txt").has_value());

  PutSource("late.txt", "late");
  Outcome second = RunJob(params);
  ASSERT_OK(second.err) << second.err.message();
  EXPECT_EQ(second.lines, (std::vector<std::string>{
                              "source engine=src-eng count=2",
                              "complete: migrated=1 skipped=1 failed=0 total=2",
                              "s3-migrate finished",
                          }));
  auto late = GetDest("late.txt");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->body, "late");
  EXPECT_EQ(EnginesOf("late"), std::vector<std::string>{"dst-eng"});
  EXPECT_EQ(EnginesOf("b"), std::vector<std::string>{"dst-eng"});
}

// Keys that a service refuses fail the run once its records are counted, before any copy: the
// error names the side and the service's reason, and the secret never reaches a log.
TEST_F(S3MigrateTest, RefusedKeysFailTheRunBeforeAnyCopy) {
  PutSource("x.txt", "xxx");
  AddRecord("x", "src-eng", "x.txt", 3);
  struct Case {
    const char* what;
    std::function<void(Service& src, Service& dst)> spoil;
    std::string err;  // after "s3-migrate failed: check "
  };
  const Case cases[] = {
      {"source secret", [](Service& src, Service&) { src.secret = "wr0ng-s3cret-value"; },
       "source service: bucket " + src_.bucket + ": 403 Forbidden (SignatureDoesNotMatch)"},
      {"destination secret", [](Service&, Service& dst) { dst.secret = "wr0ng-s3cret-value"; },
       "dest service: bucket " + dst_.bucket + ": 403 Forbidden (SignatureDoesNotMatch)"},
      {"destination access key", [](Service&, Service& dst) { dst.access = "no-such-key"; },
       "dest service: bucket " + dst_.bucket + ": 403 Forbidden (InvalidAccessKeyId)"},
      {"destination bucket", [](Service&, Service& dst) { dst.bucket = "no-such-bucket"; },
       "dest service: bucket no-such-bucket: 404 Not Found (NoSuchBucket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service src = src_, dst = dst_;
    c.spoil(src, dst);
    Outcome out = RunJob(ParamsJSON("src-eng", src, "dst-eng", dst));
    const std::string err = "s3-migrate failed: check " + c.err;
    EXPECT_EQ(out.err.message(), err);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"source engine=src-eng count=1", err}));
    EXPECT_EQ(out.result, R"({"migrated":0,"skipped":0,"failed":0,"total":1,"bytes":0})");
    EXPECT_EQ(EnginesOf("x"), std::vector<std::string>{"src-eng"});
    EXPECT_FALSE(absl::StrContains(out.logged, "wr0ng")) << out.logged;
    EXPECT_FALSE(absl::StrContains(out.logged, "X-Amz-Signature")) << out.logged;
  }
  EXPECT_FALSE(GetDest("x.txt").has_value());
}

// Destinations that answer uploads with 2xx codes other than 200 fail each copy; one that is not
// there at all fails the run before any.
TEST_F(S3MigrateTest, DestinationFailures) {
  PutSource("y.txt", "yyyy");
  AddRecord("y", "src-eng", "y.txt", 4);
  FixtureServer created(GrantingChecks([](FixtureRequest& req, FixtureConn& conn) {
    conn.ReadBody(req, [](std::string_view) {});
    conn.Write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }));
  FixtureServer no_content(GrantingChecks([](FixtureRequest& req, FixtureConn& conn) {
    conn.ReadBody(req, [](std::string_view) {});
    conn.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  }));
  const int closed_port = testutil::FreePort();
  struct Case {
    std::string endpoint;
    std::string line_prefix;
  };
  const Case cases[] = {
      {created.endpoint(), "copy error name=y: upload status: 201 Created"},
      {no_content.endpoint(), "copy error name=y: upload status: 204 No Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Service dst = dst_;
    dst.endpoint = c.endpoint;
    Outcome out = RunJob(ParamsJSON("src-eng", src_, "dst-eng", dst));
    EXPECT_EQ(out.err.message(), "s3-migrate failed: 1 of 1 objects failed");
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[1].rfind(c.line_prefix, 0), 0u) << out.lines[1];
    EXPECT_FALSE(absl::StrContains(out.lines[1], "X-Amz")) << out.lines[1];
    EXPECT_EQ(out.lines[2], "complete: migrated=0 skipped=0 failed=1 total=1");
    EXPECT_EQ(EnginesOf("y"), std::vector<std::string>{"src-eng"});
  }
  // One that is not there fails the check of its keys, before any copy.
  Service gone = dst_;
  gone.endpoint = absl::StrCat("http://127.0.0.1:", closed_port);
  Outcome out = RunJob(ParamsJSON("src-eng", src_, "dst-eng", gone));
  const std::string prefix = "s3-migrate failed: check dest service: bucket " + dst_.bucket + ": ";
  EXPECT_TRUE(absl::StartsWith(out.err.message(), prefix)) << out.err.message();
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1], out.err.message());
  EXPECT_EQ(EnginesOf("y"), std::vector<std::string>{"src-eng"});
  // The 201 destination got the whole object with the record's key.
  std::vector<FixtureRequest> seen = Transfers(created.requests());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target.rfind("/" + dst_.bucket + "/y.txt?", 0), 0u) << seen[0].target;
  EXPECT_EQ(seen[0].body_bytes, 4u);
}

// A source that sends its object chunked, without a declared length: the record's size is
// declared for the upload, and a wrong size fails that copy only.
TEST_F(S3MigrateTest, DownloadWithoutDeclaredLength) {
  const std::string data = Bytes(300000, 9);
  FixtureServer source([&data](FixtureRequest&, FixtureConn& conn) {
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!conn.Write(head)) return;
    for (size_t pos = 0; pos < data.size(); pos += 65536) {
      const std::string_view chunk = std::string_view(data).substr(pos, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      if (!conn.Write(size) || !conn.Write(chunk) || !conn.Write("\r\n")) return;
    }
    conn.Write("0\r\n\r\n");
  });
  AddRecord("right", "src-eng", "chunked/right.bin", static_cast<int64_t>(data.size()),
            "application/x-test");
  AddRecord("wrong", "src-eng", "chunked/wrong.bin", static_cast<int64_t>(data.size()) - 1);
  Service src = src_;
  src.endpoint = source.endpoint();

  Outcome out = RunJob(ParamsJSON("src-eng", src, "dst-eng", dst_));
  EXPECT_EQ(out.err.message(), "s3-migrate failed: 1 of 2 objects failed");
  ASSERT_EQ(out.lines.size(), 4u) << absl::StrJoin(out.lines, "\n");
  EXPECT_EQ(out.lines[1].rfind("copy error name=wrong: upload: ", 0), 0u) << out.lines[1];
  EXPECT_EQ(out.lines[2], "complete: migrated=1 skipped=0 failed=1 total=2");
  auto right = GetDest("chunked/right.bin");
  ASSERT_TRUE(right.has_value());
  EXPECT_TRUE(right->body == data) << right->body.size() << " bytes";
  EXPECT_EQ(right->Header("content-type").value_or(""), "application/x-test");
  EXPECT_EQ(EnginesOf("right"), std::vector<std::string>{"dst-eng"});
  EXPECT_EQ(EnginesOf("wrong"), std::vector<std::string>{"src-eng"});
}

// How long a silent fixture peer waits for the job to hang up: far beyond the limits under
// test, it only turns a job that never gives up into a failed test instead of a hung one.
constexpr std::chrono::seconds kPeerPatience{20};

// A manual run whose client goes away while the source has not answered yet: that copy fails at
// once, no further record is touched and the run reports the cancellation.
TEST_F(S3MigrateTest, CancelledRunStopsAtItsNextStep) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  FixtureServer source(GrantingChecks([&, cancel = cancel](FixtureRequest&, FixtureConn& conn) {
    cancel();
    conn.WaitForHangUp(kPeerPatience);
  }));
  for (const char* name : {"c1", "c2", "c3"}) AddRecord(name, "src-eng", name, 5);
  Service src = src_;
  src.endpoint = source.endpoint();

  Outcome out = RunJob(ParamsJSON("src-eng", src, "dst-eng", dst_), ctx);
  EXPECT_TRUE(Is(out.err, kCanceled)) << out.err.message();
  EXPECT_EQ(out.err.message(), "s3-migrate failed: find source objects: context canceled");
  ASSERT_EQ(out.lines.size(), 4u) << absl::StrJoin(out.lines, "\n");
  EXPECT_EQ(out.lines[1], "copy error name=c1: download: context canceled");
  EXPECT_EQ(out.lines[2], "complete: migrated=0 skipped=0 failed=1 total=3");
  EXPECT_EQ(out.lines[3], "s3-migrate failed: find source objects: context canceled");
  EXPECT_EQ(Transfers(source.requests()).size(), 1u);
  for (const char* name : {"c1", "c2", "c3"}) {
    EXPECT_EQ(EnginesOf(name), std::vector<std::string>{"src-eng"}) << name;
  }
}

// A source that accepts the connection for one object and never answers: that record fails
// once no byte has moved for the run's limit, keeps its engine, and the run goes on with the
// next one. The limit is the whole run's, so it must leave the healthy copy after it (to the
// S3 server, in the slowest sanitizer build on a busy machine) seconds of its own.
TEST_F(S3MigrateTest, SilentSourceFailsOneRecordAndTheRunGoesOn) {
  const std::string data = "next object";
  FixtureServer source([&data](FixtureRequest& req, FixtureConn& conn) {
    if (req.target.find("/stalled.bin?") != std::string::npos) {
      conn.WaitForHangUp(kPeerPatience);
      return;
    }
    conn.Write(absl::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", data.size(),
                            "\r\nConnection: close\r\n\r\n", data));
  });
  AddRecord("stalled", "src-eng", "stalled.bin", 5);
  AddRecord("next", "src-eng", "next.bin", static_cast<int64_t>(data.size()));
  Service src = src_;
  src.endpoint = source.endpoint();
  Result<Params> params = DecodeParams(ParamsJSON("src-eng", src, "dst-eng", dst_));
  ASSERT_OK(params) << params.error().message();
  RunOptions options;
  options.copy.stall_timeout = absl::Seconds(5);

  std::vector<std::string> lines;
  const Error err = s3migrate::Run(
      ctx_, dbs_.business_db, *params, [&lines](const std::string& line) { lines.push_back(line); },
      options);
  EXPECT_EQ(err.message(), "1 of 2 objects failed");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "source engine=src-eng count=2",
                       "copy error name=stalled: download: transfer stalled: no data moved for 5s",
                       "complete: migrated=1 skipped=0 failed=1 total=2",
                   }));
  EXPECT_EQ(EnginesOf("stalled"), std::vector<std::string>{"src-eng"});
  EXPECT_EQ(EnginesOf("next"), std::vector<std::string>{"dst-eng"});
  auto next = GetDest("next.bin");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, data);
}

// Several migrations at once in one process, as when the worker's runs overlap or manual runs
// go beside them: each run keeps its own connections, and every object arrives whole.
TEST_F(S3MigrateTest, ConcurrentRunsInOneProcess) {
  constexpr int kRuns = 4;
  constexpr int kObjectsPerRun = 6;
  // Object 5 of run 3 has 5 * 97 * 1024 + 3 = 496643 bytes. The seed 100 * run + i is distinct for
  // each object because i stays below 100, so data that ended up under another key would be
  // noticed even at a similar size.
  auto object = [](int run, int i) {
    // Sizes from empty to beyond the copy's buffer, so that transfers pause and resume.
    const size_t size = i == 0 ? 0 : static_cast<size_t>(i * 97 * 1024 + run);
    return Bytes(size, static_cast<uint32_t>(100 * run + i));
  };
  for (int r = 0; r < kRuns; ++r) {
    for (int i = 0; i < kObjectsPerRun; ++i) {
      const std::string key = absl::StrCat("run", r, "/object-", i, ".bin");
      const std::string data = object(r, i);
      PutSource(key, data, i % 2 == 0 ? "application/octet-stream" : "");
      // Each run has an engine pair of its own, `src-0` to `dst-0` and so on, so no run selects
      // another's records. The buckets are shared, which is why the keys start with the run's
      // number.
      AddRecord(absl::StrCat("r", r, "-", i), absl::StrCat("src-", r), key,
                static_cast<int64_t>(data.size()), i % 2 == 0 ? "application/octet-stream" : "");
    }
  }
  // Sized before the threads start: each one assigns to its own element, and the vector is not
  // resized while they run.
  std::vector<Outcome> outcomes(kRuns);
  std::vector<std::thread> runs;
  for (int r = 0; r < kRuns; ++r) {
    // `r` is captured by value because the loop changes it while earlier threads are still
    // running; the rest is shared by reference and outlives the threads.
    runs.emplace_back([&, r] {
      outcomes[r] =
          RunJob(ParamsJSON(absl::StrCat("src-", r), src_, absl::StrCat("dst-", r), dst_));
    });
  }
  // The outcomes may be read only after the join. Assertions on them are kept to the main thread.
  for (std::thread& t : runs) t.join();

  for (int r = 0; r < kRuns; ++r) {
    SCOPED_TRACE(r);
    ASSERT_OK(outcomes[r].err) << outcomes[r].err.message();
    // Exact counts show that a run neither saw another's records nor lost any of its own.
    EXPECT_EQ(outcomes[r].lines,
              (std::vector<std::string>{
                  absl::StrCat("source engine=src-", r, " count=", kObjectsPerRun),
                  absl::StrCat("complete: migrated=", kObjectsPerRun,
                               " skipped=0 failed=0 total=", kObjectsPerRun),
                  "s3-migrate finished",
              }));
    for (int i = 0; i < kObjectsPerRun; ++i) {
      auto got = GetDest(absl::StrCat("run", r, "/object-", i, ".bin"));
      ASSERT_TRUE(got.has_value()) << i;
      // The expected bytes are generated again from the same run and index instead of being kept
      // in memory.
      EXPECT_TRUE(got->body == object(r, i)) << i << ": " << got->body.size() << " bytes";
      EXPECT_EQ(EnginesOf(absl::StrCat("r", r, "-", i)),
                std::vector<std::string>{absl::StrCat("dst-", r)});
    }
  }
}

// The real worker program runs the job on its schedule.
TEST_F(S3MigrateTest, ScheduledRunInTheWorker) {
  PutSource("w/1.txt", "first");
  PutSource("w/2.bin", Bytes(2 * 1024 * 1024, 10), "application/octet-stream");
  AddRecord("w1", "src-eng", "w/1.txt", 5);
  AddRecord("w2", "src-eng", "w/2.bin", 2 * 1024 * 1024, "application/octet-stream");

  auto jobs = mongo::NewJobConfigStore(dbs_.meta_db);
  auto execs = mongo::NewJobExecutionStore(dbs_.meta_db);
  model::JobConfig job = model::NewJobConfig("move objects", "s3-migrate");
  job.enabled = true;
  job.schedule_type = "interval";
  job.schedule_value = "1s";
  job.default_params = ParamsJSON("src-eng", src_, "dst-eng", dst_);
  ASSERT_OK(jobs->Create(ctx_, job));

  const fs::path dir = fs::temp_directory_path() / absl::StrCat("s3migrate-itest-", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "job-config-list");
  cfg_.worker_http_port = testutil::FreePort();
  testutil::Process worker(testutil::BinaryPath("cmd/worker/worker"), testutil::EnvFor(cfg_),
                           dir.string());

  std::optional<model::JobExecution> done;
  (void)testutil::Eventually(
      [&] {
        auto all = execs->List(ctx_);
        EXPECT_OK(all) << all.error().message();
        for (const model::JobExecution& e : all.ok() ? *all : std::vector<model::JobExecution>{}) {
          if (e.job_config_id == job.id && e.status != "running") done = e;
        }
        return !all.ok() || done.has_value();
      },
      absl::Seconds(60));
  worker.Signal(SIGTERM);
  testutil::ProcessResult res = worker.Wait(absl::Seconds(30));
  fs::remove_all(dir);
  ASSERT_TRUE(done.has_value()) << res.output;
  EXPECT_EQ(res.exit_code, 0) << res.output;

  EXPECT_EQ(done->status, "success") << done->error_message << "\n" << done->log_text;
  EXPECT_EQ(done->trigger_type, "schedule");
  // Overlapping runs may share the work, so the first to finish states the count and ends well.
  EXPECT_TRUE(absl::StartsWith(done->log_text, "source engine=src-eng count=")) << done->log_text;
  EXPECT_TRUE(absl::EndsWith(done->log_text, "s3-migrate finished")) << done->log_text;
  for (const char* key : {"w/1.txt", "w/2.bin"}) {
    auto got = GetDest(key);
    ASSERT_TRUE(got.has_value()) << key;
  }
  EXPECT_EQ(GetDest("w/2.bin")->body, Bytes(2 * 1024 * 1024, 10));
  EXPECT_EQ(EnginesOf("w1"), std::vector<std::string>{"dst-eng"});
  EXPECT_EQ(EnginesOf("w2"), std::vector<std::string>{"dst-eng"});
  EXPECT_TRUE(absl::StrContains(res.output, "msg=\"s3-migrate finished\" jobID=" + job.id.Hex()))
      << res.output;
  EXPECT_FALSE(absl::StrContains(res.output, *secret_)) << "a secret reached the log";
  EXPECT_FALSE(absl::StrContains(done->log_text, *secret_)) << done->log_text;
}

// One request to a program of ours on loopback; the answer's body, or a failed test.
s3::HttpResponse Call(int port, const std::string& method, const std::string& target,
                      const std::string& token = "", const std::string& body = "") {
  // No signing takes place: the request type serves as a plain HTTP request, and access is granted
  // by the bearer token added below.
  s3::PresignedRequest req{method, absl::StrCat("http://127.0.0.1:", port, target), {}};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  Result<s3::HttpResponse> got = s3::SendPresigned(Context(), req, body);
  EXPECT_OK(got) << method << " " << target << ": " << got.error().message();
  // After a transport failure the test is already marked as failed; the empty response lets the
  // caller carry on to its own check of the status.
  return got.ok() ? *got : s3::HttpResponse{};
}

// Whether the process has libcurl mapped, from /proc/PID/maps.
bool MapsLibcurl(pid_t pid) {
  // If the file cannot be opened, the first read fails and the answer is false, the same as for a
  // process without the library.
  std::ifstream maps(absl::StrCat("/proc/", pid, "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    if (absl::StrContains(line, "/libcurl")) return true;
  }
  return false;
}

// Reads a string member of a JSON object. Problems come back as bracketed text instead of a
// failure, so the caller's comparison prints them: a body of `[]` gives `<not an object: []>`, and
// a missing or non-string `id` gives `<no id>`.
std::string Member(const std::string& body, std::string_view name) {
  Result<json::Value> v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "<not an object: " + body + ">";
  const json::Value* m = v->as_object().Find(name);
  return m != nullptr && m->is_string() ? m->as_string() : "<no " + std::string(name) + ">";
}

// The real api program: the job is created with its keys, edited in the way the console does
// (the masked parameters sent back), then run by hand. No answer, record or log line carries a
// secret key, and the objects arrive byte for byte.
TEST_F(S3MigrateTest, ManualRunThroughTheApi) {
  ASSERT_NE(*access_, *secret_) << "the peers need a secret that differs from the access key";
  PutSource("m/1.txt", "manual one", "text/plain");
  PutSource("m/2.bin", Bytes(3 * 1024 * 1024 + 7, 11));
  AddRecord("m1", "src-eng", "m/1.txt", 10, "text/plain");
  AddRecord("m2", "src-eng", "m/2.bin", 3 * 1024 * 1024 + 7);

  const fs::path dir = fs::temp_directory_path() / absl::StrCat("s3migrate-api-", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "logs" / "joblog");
  cfg_.http_port = testutil::FreePort();
  std::map<std::string, std::string> env = testutil::EnvFor(cfg_);
  env["ADMIN_TOKEN_SECRET"] = "s3migrate-itest-token-key";
  testutil::Process api(testutil::BinaryPath("cmd/api/api"), env, dir.string());
  ASSERT_TRUE(api.WaitForOutput("scheduler api starting", absl::Seconds(30))) << api.Output();
  const int port = static_cast<int>(cfg_.http_port);
  s3::HttpResponse login;
  (void)testutil::Eventually(
      [&] {
        Result<s3::HttpResponse> got = s3::SendPresigned(
            Context(),
            {"POST", absl::StrCat("http://127.0.0.1:", port, "/admin/account/login"), {}},
            R"({"account":"admin","password":"koala907"})");
        if (got.ok()) login = *got;
        return login.code == 200;
      },
      absl::Seconds(30));
  ASSERT_EQ(login.code, 200) << login.body << api.Output();
  const std::string token = Member(login.body, "token");
  std::vector<std::string> answers;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    s3::HttpResponse r = Call(port, method, target, token, body);
    answers.push_back(r.body);
    return r;
  };
  auto job_body = [](const std::string& name, const std::string& params) {
    return absl::StrCat(R"({"name":)", json::Quote(name),
                        R"(,"handlerKey":"s3-migrate","scheduleType":"manual","defaultParams":)",
                        json::Quote(params), "}");
  };

  s3::HttpResponse created = call("POST", "/admin/scheduler/jobs",
                                  job_body("move", ParamsJSON("src-eng", src_, "dst-eng", dst_)));
  ASSERT_EQ(created.code, 201) << created.body;
  const std::string id = Member(created.body, "id");
  const std::string shown = Member(created.body, "defaultParams");
  EXPECT_TRUE(absl::StrContains(shown, R"("destSecretKey":"******")")) << shown;
  s3::HttpResponse edited =
      call("PUT", "/admin/scheduler/jobs/" + id, job_body("move objects", shown));
  ASSERT_EQ(edited.code, 200) << edited.body;

  // libcurl, with the libraries it brings, is loaded by the first transfer, not at start.
  EXPECT_FALSE(MapsLibcurl(api.pid()));
  s3::HttpResponse run = call("POST", "/admin/scheduler/jobs/" + id + "/run", "");
  ASSERT_EQ(run.code, 200) << run.body;
  EXPECT_TRUE(MapsLibcurl(api.pid()));
  EXPECT_EQ(Member(run.body, "status"), "success") << run.body;
  s3::HttpResponse detail =
      call("GET", "/admin/scheduler/executions/" + Member(run.body, "executionID"), "");
  ASSERT_EQ(detail.code, 200) << detail.body;
  EXPECT_TRUE(absl::StrContains(Member(detail.body, "logText"),
                                "complete: migrated=2 skipped=0 failed=0 total=2"))
      << detail.body;
  EXPECT_TRUE(
      absl::StrContains(Member(detail.body, "paramsSnapshot"), R"("sourceSecretKey":"******")"))
      << detail.body;
  call("GET", "/admin/scheduler/jobs", "");

  auto one = GetDest("m/1.txt");
  ASSERT_TRUE(one.has_value() && one->code == 200);
  EXPECT_EQ(one->body, "manual one");
  EXPECT_EQ(one->Header("content-type"), "text/plain");
  auto two = GetDest("m/2.bin");
  ASSERT_TRUE(two.has_value() && two->code == 200);
  EXPECT_EQ(two->body, Bytes(3 * 1024 * 1024 + 7, 11));
  EXPECT_EQ(EnginesOf("m1"), std::vector<std::string>{"dst-eng"});
  EXPECT_EQ(EnginesOf("m2"), std::vector<std::string>{"dst-eng"});

  // The stored job still holds the keys; nothing else does.
  auto jobs = mongo::NewJobConfigStore(dbs_.meta_db);
  auto stored = jobs->GetByID(ctx_, *model::ObjectID::FromHex(id));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->name, "move objects");
  EXPECT_EQ((*stored)->default_params, ParamsJSON("src-eng", src_, "dst-eng", dst_));
  auto execs = mongo::NewJobExecutionStore(dbs_.meta_db)->List(ctx_);
  ASSERT_OK(execs);
  ASSERT_EQ(execs->size(), 1u);
  for (const std::string& text : {execs->front().params_snapshot, execs->front().log_text}) {
    EXPECT_FALSE(absl::StrContains(text, *secret_)) << text;
  }
  for (const std::string& body : answers) {
    EXPECT_FALSE(absl::StrContains(body, *secret_)) << body;
  }
  api.Signal(SIGTERM);
  testutil::ProcessResult res = api.Wait(absl::Seconds(30));
  fs::remove_all(dir);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_FALSE(absl::StrContains(res.output, *secret_)) << "a secret reached the log";
}

// Many objects at several transfers at once, over two batches, with records whose objects are
// missing and records that exist under the destination engine on either side of the batch
// boundary: the counts, the progress lines and the per-record lines are exact, and every copied
// object arrives whole.
TEST_F(S3MigrateTest, ConcurrentTransfersKeepCountsExact) {
  constexpr int kRecords = kRecordsPerBatch + 50;
  auto exists_at_dest = [](int i) {
    return i == kRecordsPerBatch - 1 || i == kRecordsPerBatch || i == 7;
  };
  auto missing = [](int i) { return i % 97 == 13; };
  auto data_of = [](int i) { return Bytes(static_cast<size_t>(100 + i % 50 * 37), i); };
  std::vector<std::string> want_errors;
  for (int i = 0; i < kRecords; ++i) {
    const std::string name = absl::StrCat("obj", i);
    const std::string key = absl::StrCat("many/", i, ".bin");
    const std::string data = data_of(i);
    if (missing(i)) {
      want_errors.push_back(
          absl::StrCat("copy error name=", name, ": source object not found: ", key));
      keys_.push_back(key);
    } else {
      PutSource(key, data, "application/octet-stream");
    }
    AddRecord(name, "src-eng", key, static_cast<int64_t>(data.size()), "application/octet-stream");
    if (exists_at_dest(i)) AddRecord(name, "dst-eng", key, 1);
  }
  Outcome out =
      RunJob(WithMembers(ParamsJSON("src-eng", src_, "dst-eng", dst_), R"("concurrency":8)"));
  EXPECT_EQ(out.err.message(), absl::StrCat("s3-migrate failed: ", want_errors.size(), " of ",
                                            kRecords, " objects failed"));
  const int failed = static_cast<int>(want_errors.size());
  const int skipped = 3;
  const int migrated = kRecords - failed - skipped;
  std::vector<std::string> errors, progress;
  for (const std::string& line : out.lines) {
    if (absl::StartsWith(line, "copy error")) errors.push_back(line);
    if (absl::StartsWith(line, "progress:")) progress.push_back(line);
  }
  std::sort(errors.begin(), errors.end());
  std::sort(want_errors.begin(), want_errors.end());
  EXPECT_EQ(errors, want_errors);
  ASSERT_EQ(progress.size(), static_cast<size_t>(migrated / 100)) << absl::StrJoin(out.lines, "\n");
  for (size_t k = 0; k < progress.size(); ++k) {
    EXPECT_TRUE(absl::StartsWith(progress[k],
                                 absl::StrCat("progress: migrated=", (k + 1) * 100, " skipped=")))
        << progress[k];
  }
  EXPECT_EQ(out.lines.front(), absl::StrCat("source engine=src-eng count=", kRecords));
  EXPECT_EQ(out.lines[out.lines.size() - 2],
            absl::StrCat("complete: migrated=", migrated, " skipped=", skipped, " failed=", failed,
                         " total=", kRecords));
  EXPECT_EQ(out.lines.size(), 1 + progress.size() + errors.size() + 2);

  std::map<std::string, std::vector<std::string>> engines;
  Error err = coll_.Find(ctx_, *mongo::ScopedBson().get(), {}, [&engines](const bson_t& doc) {
    std::string name, engine;
    Error e = mongo::DocDecoder().String("name", &name).String("engine", &engine).Decode(doc);
    engines[name].push_back(engine);
    return e;
  });
  ASSERT_OK(err) << err.message();
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> got = engines[absl::StrCat("obj", i)];
    std::sort(got.begin(), got.end());
    if (exists_at_dest(i)) {
      EXPECT_EQ(got, (std::vector<std::string>{"dst-eng", "src-eng"}));
      continue;
    }
    EXPECT_EQ(got, std::vector<std::string>{missing(i) ? "src-eng" : "dst-eng"});
    if (i % 41 == 0 && !missing(i)) {  // a sample of the bytes
      auto copied = GetDest(absl::StrCat("many/", i, ".bin"));
      ASSERT_TRUE(copied.has_value());
      EXPECT_TRUE(copied->body == data_of(i));
    }
  }
}

// A source that breaks one object's body off mid-way while other transfers are under way: that
// record fails and keeps the source engine, and the others are copied and switched. (What the
// destination keeps of a cut-off upload is its own affair: this server stores the bytes it got,
// S3 stores nothing; a later run copies the object again.)
TEST_F(S3MigrateTest, TransferFailingMidwayUnderConcurrency) {
  auto body = [](const std::string& key) {
    return Bytes(300 * 1024, std::hash<std::string>()(key) & 0xffff);
  };
  FixtureServer source(
      [&body](FixtureRequest& req, FixtureConn& conn) {
        const std::string key = req.target.substr(1, req.target.find('?') - 1);
        const std::string data = body(key.substr(key.find('/') + 1));
        const bool broken = absl::StrContains(key, "broken");
        conn.Write(absl::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", data.size(),
                                "\r\nConnection: close\r\n\r\n"));
        conn.Write(std::string_view(data).substr(0, broken ? data.size() / 2 : data.size()));
      },
      false);
  for (int i = 0; i < 12; ++i) {
    const std::string key = i == 5 ? "broken.bin" : absl::StrCat("whole-", i, ".bin");
    AddRecord(absl::StrCat("m", i), "src-eng", key, 300 * 1024);
  }
  Service src = src_;
  src.endpoint = source.endpoint();
  Outcome out =
      RunJob(WithMembers(ParamsJSON("src-eng", src, "dst-eng", dst_), R"("concurrency":4)"));
  EXPECT_EQ(out.err.message(), "s3-migrate failed: 1 of 12 objects failed");
  ASSERT_EQ(out.lines.size(), 4u) << absl::StrJoin(out.lines, "\n");
  EXPECT_TRUE(absl::StartsWith(out.lines[1], "copy error name=m5: upload: ")) << out.lines[1];
  EXPECT_EQ(out.lines[2], "complete: migrated=11 skipped=0 failed=1 total=12");
  EXPECT_EQ(EnginesOf("m5"), std::vector<std::string>{"src-eng"});
  if (auto cut = GetDest("broken.bin")) {
    EXPECT_LT(cut->body.size(), size_t{300} * 1024);
  }
  for (int i = 0; i < 12; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(EnginesOf(absl::StrCat("m", i)), std::vector<std::string>{"dst-eng"}) << i;
    auto got = GetDest(absl::StrCat("whole-", i, ".bin"));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_TRUE(got->body == body(absl::StrCat("whole-", i, ".bin"))) << i;
  }
}

// A stop of the run while transfers are under way ends them all: each fails with the
// cancellation, no other starts, and the records keep their source engine.
TEST_F(S3MigrateTest, CancelEndsTransfersUnderWay) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::mutex mu;
  int waiting = 0;
  FixtureServer source(GrantingChecks([&, cancel = cancel](FixtureRequest&, FixtureConn& conn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (++waiting == 3) cancel();  // all three transfers are waiting for their answers
    }
    conn.WaitForHangUp(kPeerPatience);
  }));
  for (int i = 0; i < 9; ++i) AddRecord(absl::StrCat("s", i), "src-eng", absl::StrCat("s", i), 5);
  Service src = src_;
  src.endpoint = source.endpoint();
  Outcome out =
      RunJob(WithMembers(ParamsJSON("src-eng", src, "dst-eng", dst_), R"("concurrency":3)"), ctx);
  EXPECT_EQ(out.err.message(), "s3-migrate failed: find source objects: context canceled");
  ASSERT_EQ(out.lines.size(), 6u) << absl::StrJoin(out.lines, "\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.lines[1 + i],
              absl::StrCat("copy error name=s", i, ": download: context canceled"));
  }
  EXPECT_EQ(out.lines[4], "complete: migrated=0 skipped=0 failed=3 total=9");
  EXPECT_EQ(Transfers(source.requests()).size(), 3u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(EnginesOf(absl::StrCat("s", i)), std::vector<std::string>{"src-eng"}) << i;
  }
}

// Records of objects above `multipartThreshold` go up in parts; one whose size is not its
// object's fails, leaves no object at the destination and keeps its engine.
TEST_F(S3MigrateTest, MultipartRecords) {
  const int64_t part = s3::kMinPartSize;
  const std::string big = Bytes(static_cast<size_t>(2 * part + 99), 77);
  PutSource("big/video.mp4", big, "video/mp4");
  AddRecord("big", "src-eng", "big/video.mp4", static_cast<int64_t>(big.size()), "video/mp4");
  const std::string other = Bytes(static_cast<size_t>(part + 1), 78);
  PutSource("big/wrong-size.bin", other);
  AddRecord("wrong", "src-eng", "big/wrong-size.bin", 3 * part);
  PutSource("small.txt", "small");
  AddRecord("small", "src-eng", "small.txt", 5, "text/plain");

  Outcome out = RunJob(WithMembers(
      ParamsJSON("src-eng", src_, "dst-eng", dst_),
      absl::StrCat(R"("concurrency":2,"multipartThreshold":)", part, R"(,"partSize":)", part)));
  EXPECT_EQ(out.err.message(), "s3-migrate failed: 1 of 3 objects failed");
  ASSERT_EQ(out.lines.size(), 4u) << absl::StrJoin(out.lines, "\n");
  EXPECT_TRUE(absl::StartsWith(out.lines[1],
                               "copy error name=wrong: part 1: download: the source sent range"))
      << out.lines[1];
  EXPECT_EQ(out.lines[2], "complete: migrated=2 skipped=0 failed=1 total=3");
  auto got = GetDest("big/video.mp4");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->body == big) << got->body.size() << " bytes";
  EXPECT_EQ(got->Header("content-type").value_or(""), "video/mp4");
  EXPECT_FALSE(GetDest("big/wrong-size.bin").has_value());
  EXPECT_EQ(EnginesOf("big"), std::vector<std::string>{"dst-eng"});
  EXPECT_EQ(EnginesOf("wrong"), std::vector<std::string>{"src-eng"});
  EXPECT_EQ(EnginesOf("small"), std::vector<std::string>{"dst-eng"});
}

// Without the index of its lookups, a run says so once, at its start.
TEST_F(S3MigrateTest, IndexNote) {
  SetIndex(false);
  for (const char* name : {"i1", "i2"}) {
    PutSource(name, name);
    AddRecord(name, "src-eng", name, 2);
  }
  Outcome out = RunJob(ParamsJSON("src-eng", src_, "dst-eng", dst_));
  ASSERT_OK(out.err) << out.err.message();
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "source engine=src-eng count=2",
                           kNoIndexNote,
                           "complete: migrated=2 skipped=0 failed=0 total=2",
                           "s3-migrate finished",
                       }));
}

}  // namespace
}  // namespace sc::s3migrate
