#include "cmd/worker/worker.h"

#include <gtest/gtest.h>

#include <optional>

#include "cmd/worker/retention.h"

namespace sc::worker {
namespace {

TEST(ServeHealthTest, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/healthz", "", 200, "ok"},
      {"GET", "/readyz", "", 200, "ok"},
      {"GET", "/readyz", "x=1", 200, "ok"},
      {"POST", "/healthz", "", 200, "ok"},
      {"HEAD", "/readyz", "", 200, ""},
      {"GET", "/health%7a", "", 200, "ok"},
      {"GET", "/", "", 404, ""},
      {"GET", "/healthz/", "", 404, ""},
      {"GET", "/healthz%2F", "", 404, ""},
      {"GET", "/HEALTHZ", "", 404, ""},
      {"GET", "/readyz/x", "", 404, ""},
      {"GET", "/healthzz", "", 404, ""},
      {"GET", "/%zz", "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    req.raw_query = c.query;
    req.target = std::string(c.path) + (*c.query ? std::string("?") + c.query : "");
    req.proto = "HTTP/1.1";
    HttpRecorder rec(req);
    ServeHealth(req, rec.responder());
    ASSERT_TRUE(rec.answered());
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(HealthServerOptionsTest, HeaderReadLimitOnEveryInterface) {
  HttpServerOptions o = HealthServerOptions(10091);
  EXPECT_EQ(o.port, 10091);
  EXPECT_EQ(o.address, "");
  EXPECT_EQ(o.request_read_timeout, absl::Seconds(5));
}

TEST(ParseRetentionTest, Table) {
  struct Case {
    const char* text;
    std::optional<absl::Duration> want;
    bool fails;
  } cases[] = {
      {"", std::nullopt, false},           {"720h", absl::Hours(720), false},
      {"1h30m", absl::Minutes(90), false}, {"0s", std::nullopt, true},
      {"-24h", std::nullopt, true},        {"30d", std::nullopt, true},
      {"a month", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRetention(c.text);
    ASSERT_EQ(!got.ok(), c.fails);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace sc::worker
