/*
 * Checks the handler without a database or storage server: its fixed texts, the runs that stop
 * early, and the cause kept inside a wrapped error. The early runs are driven by a table, and each
 * is observed in three places: the returned error, the execution's collected lines and the process
 * logger's output.
 */
#include "internal/s3migrate/s3_migrate_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/json/parse.h"

namespace sc::s3migrate {
namespace {

TEST(S3MigrateHandlerTest, Identity) {
  S3MigrateHandler h;
  EXPECT_EQ(h.Key(), "s3-migrate");
  EXPECT_EQ(h.Name(), "S3 Migrate");
  EXPECT_EQ(h.Description(),
            "Migrate objects between S3-compatible storage engines (MinIO, AWS S3, etc.). Streams "
            "files via presigned URLs and updates MongoDB engine records.");
}

// Runs that end before the business database is needed.
TEST(S3MigrateHandlerTest, EarlyFailures) {
  struct Case {
    const char* what;
    std::string params;
    std::string err;
    std::vector<std::string> collected;  // empty: nothing logged anywhere
  };
  // The first two cases stop in decoding, so they log nothing. The last two decode, then the
  // runner refuses them, and the one logged line equals the returned message. Both secret keys
  // contain "hush", so a single search finds either.
  const Case cases[] = {
      {"empty parameters", "", "parse params: EOF", {}},
      {"wrong type",
       R"({"destEngine":false})",
       "parse params: json: cannot unmarshal bool into Go struct field Params.destEngine of type "
       "string",
       {}},
      {"equal engines",
       R"({"sourceEngine":"a","destEngine":"a","sourceSecretKey":"hush-1","destSecretKey":"hush-2"})",
       "s3-migrate failed: sourceEngine and destEngine must be different",
       {"s3-migrate failed: sourceEngine and destEngine must be different"}},
      {"missing dest bucket",
       R"({"sourceEngine":"a","sourceEndpoint":"http://127.0.0.1:1","sourceBucket":"b",)"
       R"("sourceAccessKey":"k","sourceSecretKey":"hush-1","destEngine":"c",)"
       R"("destEndpoint":"http://127.0.0.1:1","destAccessKey":"k","destSecretKey":"hush-2"})",
       "s3-migrate failed: dest S3 config (endpoint, bucket, accessKey, secretKey) is required",
       {"s3-migrate failed: dest S3 config (endpoint, bucket, accessKey, secretKey) is required"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> logged;
    jobdef::Runtime rt;
    rt.logger =
        std::make_shared<log::Logger>([&](std::string_view line) { logged.emplace_back(line); });
    // The execution's id comes first and the job's second, as the jobID and executionID checks
    // below rely on. The final null leaves the run without a reporter.
    jobdef::ExecuteRequest req{"65a000000000000000000001",
                               "65a000000000000000000002",
                               "manual",
                               c.params,
                               jobdef::NewLogCollector(),
                               nullptr};
    // The handler takes the request by value, but the copy points to the same collector, so the
    // lines can be read from req afterwards.
    Error err = S3MigrateHandler().Run(Context(), rt, req);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(req.log_collector->Lines(), c.collected);
    // A mismatch ends the whole test here, so later cases do not run.
    ASSERT_EQ(logged.size(), c.collected.size());
    for (size_t i = 0; i < logged.size(); ++i) {
      // Failure lines are expected at INFO level too.
      EXPECT_NE(logged[i].find("level=INFO"), std::string::npos) << logged[i];
      EXPECT_NE(logged[i].find("jobID=65a000000000000000000002"), std::string::npos);
      EXPECT_NE(logged[i].find("executionID=65a000000000000000000001"), std::string::npos);
      EXPECT_EQ(logged[i].find("hush"), std::string::npos) << logged[i];
    }
  }
}

// The error keeps its cause, so that callers can still test for it.
TEST(S3MigrateHandlerTest, ParseErrorKeepsCause) {
  // Default parameters are empty, so decoding ends in EOF; Is must find it beneath the "parse
  // params" prefix.
  Error err = S3MigrateHandler().Run(Context(), jobdef::Runtime{}, jobdef::ExecuteRequest{});
  EXPECT_TRUE(Is(err, json::kEOF)) << err.message();
}

}  // namespace
}  // namespace sc::s3migrate
