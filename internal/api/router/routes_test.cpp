#include "internal/api/router/routes.h"

#include <gtest/gtest.h>

#include <set>

namespace sc::router {
namespace {

TEST(RoutesTest, TableHoldsEachRouteOnce) {
  auto table = RouteTable();
  ASSERT_EQ(table.size(), 34u);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  int open = 0;
  for (const Route& r : table) {
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
    EXPECT_TRUE(r.path.starts_with("/admin/")) << r.path;
    EXPECT_NE(r.endpoint, nullptr);
    if (r.open) ++open;
  }
  EXPECT_EQ(open, 1) << "only the login is answered without a token";
  EXPECT_EQ(table.front().path, "/admin/account/login");
  EXPECT_EQ(table.back().path, "/admin/system-configs/:id/toggle");
}

TEST(RoutesTest, Match) {
  struct Case {
    std::string method;
    std::string path;
    std::string want_pattern;  // empty: no match
    std::string want_id;
  };
  const Case cases[] = {
      {"GET", "/admin/scheduler/jobs", "/admin/scheduler/jobs", ""},
      {"POST", "/admin/scheduler/jobs", "/admin/scheduler/jobs", ""},
      {"GET", "/admin/scheduler/jobs/abc", "/admin/scheduler/jobs/:id", "abc"},
      {"PUT", "/admin/scheduler/jobs/65f0c0ffee0123456789abcd", "/admin/scheduler/jobs/:id",
       "65f0c0ffee0123456789abcd"},
      {"POST", "/admin/scheduler/jobs/x/run", "/admin/scheduler/jobs/:id/run", "x"},
      {"GET", "/admin/scheduler/executions/x/logfile", "/admin/scheduler/executions/:id/logfile",
       "x"},
      {"GET", "/admin/scheduler/executions/stats", "/admin/scheduler/executions/stats", ""},
      {"GET", "/admin/scheduler/executions/stats2", "/admin/scheduler/executions/:id", "stats2"},
      {"DELETE", "/admin/scheduler/jobs/x", "", ""},
      {"HEAD", "/admin/scheduler/jobs", "", ""},
      {"get", "/admin/scheduler/jobs", "", ""},
      {"POST", "/admin/scheduler/jobs//run", "/admin/scheduler/jobs/:id/run", ""},
      {"GET", "/admin/scheduler/executions//logfile", "/admin/scheduler/executions/:id/logfile",
       ""},
      {"GET", "/admin/scheduler/jobs/", "", ""},
      {"PUT", "/admin/scheduler/jobs/", "", ""},
      {"GET", "/admin/scheduler/jobs//", "", ""},
      {"POST", "/admin/scheduler/jobs//run/", "", ""},
      {"GET", "/admin//scheduler/jobs", "", ""},
      {"GET", "/admin/scheduler/jobs/x/y", "", ""},
      {"GET", "/admin/scheduler/JOBS", "", ""},
      {"GET", "/", "", ""},
      {"GET", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = MatchRoute(c.method, c.path);
    if (c.want_pattern.empty()) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route->path, c.want_pattern);
    EXPECT_EQ(m->route->method, c.method);
    EXPECT_EQ(m->id, c.want_id);
  }
}

TEST(RoutesTest, TrailingSlashTargets) {
  struct Case {
    std::string method;
    std::string path;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {"GET", "/admin/scheduler/jobs/", "/admin/scheduler/jobs"},
      {"POST", "/admin/scheduler/jobs/", "/admin/scheduler/jobs"},
      {"PUT", "/admin/scheduler/jobs/abc/", "/admin/scheduler/jobs/abc"},
      {"GET", "/admin/dashboard/overview/", "/admin/dashboard/overview"},
      {"PUT", "/admin/scheduler/jobs/", ""},     // no PUT route without an id
      {"DELETE", "/admin/scheduler/jobs/", ""},  // no route of that method at all
      {"OPTIONS", "/admin/scheduler/jobs/", ""},
      {"GET", "/admin/scheduler/jobs//", ""},
      {"POST", "/admin/scheduler/jobs//run/", "/admin/scheduler/jobs//run"},
      {"GET", "/admin/scheduler/nothing/", ""},
      {"GET", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto target = TrailingSlashTarget(c.method, c.path);
    EXPECT_EQ(target.value_or(""), c.want);
  }
}

TEST(RoutesTest, EscapePath) {
  EXPECT_EQ(EscapePath("/admin/scheduler/jobs"), "/admin/scheduler/jobs");
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
}

}  // namespace
}  // namespace sc::router
