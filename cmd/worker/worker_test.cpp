#include "cmd/worker/worker.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sc::worker
