/*
 * Checks the route table, the access rules and the path helpers against expectations written out
 * by hand. The tests that loop over RouteTable() make a new row fail until someone has decided its
 * audit status and its least role. The others feed single requests through MatchRoute, MayCall,
 * TrailingSlashTarget and EscapePath, mostly as tables of cases with a trace that names the
 * failing one. No test needs a server or a store, and none depends on another having run.
 */
#include "internal/api/router/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "internal/api/router/audit.h"

namespace sc::router {
namespace {

// Guards the shape of the table. A second row with the same method and pattern could not be
// reached, since the first match wins, hence the set of pairs.
TEST(RoutesTest, TableHoldsEachRouteOnce) {
  auto table = RouteTable();
  // The size is fixed by the array's declared length, so a row deleted without lowering that
  // number still passes here. The prefix and endpoint checks below catch it, because the entry
  // left over has an empty path and a null endpoint.
  ASSERT_EQ(table.size(), 43u);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  int open = 0;
  for (const Route& r : table) {
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
    EXPECT_TRUE(r.path.starts_with("/admin/")) << r.path;
    EXPECT_NE(r.endpoint, nullptr);
    if (r.open) ++open;
  }
  EXPECT_EQ(open, 1) << "only the login is answered without a token";
  // The first and last rows are pinned, so a row put at either end has to be acknowledged here.
  EXPECT_EQ(table.front().path, "/admin/account/login");
  EXPECT_EQ(table.back().path, "/admin/instances");
}

// A write route added to the table fails here until the trail records it or it is named as one
// that changes nothing.
TEST(RoutesTest, EveryWriteIsAudited) {
  // Writes that are meant to stay out of the audit trail, keyed by method and pattern as in the
  // route table.
  const std::set<std::pair<std::string_view, std::string_view>> changes_nothing = {
      {"POST", "/admin/alerts/channels/:id/test"},
  };
  for (const Route& r : RouteTable()) {
    if (r.method == "GET") {
      // Reads are checked in the other direction: a GET route that IsAudited reports as recorded
      // is a failure.
      EXPECT_FALSE(IsAudited(r.method, r.path)) << r.path;
      continue;
    }
    // Two bools that must differ, so exactly one holds: the write is audited, or it is listed
    // above. A route that is both fails as well, which keeps the list from going stale.
    EXPECT_NE(IsAudited(r.method, r.path), changes_nothing.contains({r.method, r.path}))
        << r.method << " " << r.path;
  }
}

// Who may call what, written out route by route: a route added to the table fails here until
// its least role is decided.
TEST(RoutesTest, LeastRoleOfEachRoute) {
  using auth::Role;
  // Expected values kept apart from RouteAccess, with `self` false unless a row says otherwise.
  struct Want {
    Role least;
    bool self = false;
  };
  // Repeats the outcome for each route instead of deriving it, so a change to the rules or to the
  // method defaults shows up as a difference. The login's entry is just the default for a POST
  // without a rule, since AccessOf does not look at `open`.
  const std::map<std::pair<std::string_view, std::string_view>, Want> want = {
      {{"POST", "/admin/account/login"}, {Role::kSuperAdmin}},  // open: no token is checked
      {{"GET", "/admin/dashboard/overview"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/handlers"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/jobs"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/jobs/:id"}, {Role::kViewer}},
      {{"POST", "/admin/scheduler/jobs"}, {Role::kOperator}},
      {{"PUT", "/admin/scheduler/jobs/:id"}, {Role::kOperator}},
      {{"DELETE", "/admin/scheduler/jobs/:id"}, {Role::kOperator}},
      {{"POST", "/admin/scheduler/jobs/:id/toggle"}, {Role::kOperator}},
      {{"POST", "/admin/scheduler/jobs/:id/run"}, {Role::kOperator}},
      {{"POST", "/admin/scheduler/executions/:id/stop"}, {Role::kOperator}},
      {{"GET", "/admin/scheduler/schedule-preview"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/global-config"}, {Role::kViewer}},
      {{"PUT", "/admin/scheduler/global-config"}, {Role::kSuperAdmin}},
      {{"GET", "/admin/scheduler/executions"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/executions/stats"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/executions/count"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/executions/:id"}, {Role::kViewer}},
      {{"GET", "/admin/scheduler/executions/:id/logfile"}, {Role::kViewer}},
      {{"GET", "/admin/account/profile"}, {Role::kViewer}},
      {{"PUT", "/admin/account/profile"}, {Role::kSuperAdmin}},
      {{"POST", "/admin/account/change-password"}, {Role::kSuperAdmin}},
      {{"POST", "/admin/account/logout"}, {Role::kViewer}},
      {{"GET", "/admin/admin-users"}, {Role::kViewer}},
      {{"POST", "/admin/admin-users"}, {Role::kSuperAdmin}},
      {{"PUT", "/admin/admin-users/:id"}, {Role::kSuperAdmin}},
      {{"DELETE", "/admin/admin-users/:id"}, {Role::kSuperAdmin}},
      {{"POST", "/admin/admin-users/:id/change-password"}, {Role::kSuperAdmin, true}},
      {{"GET", "/admin/system-configs"}, {Role::kViewer}},
      {{"POST", "/admin/system-configs"}, {Role::kSuperAdmin}},
      {{"PUT", "/admin/system-configs/:id"}, {Role::kSuperAdmin}},
      {{"POST", "/admin/system-configs/:id/toggle"}, {Role::kSuperAdmin}},
      {{"DELETE", "/admin/system-configs/:id"}, {Role::kSuperAdmin}},
      {{"GET", "/admin/instances"}, {Role::kViewer}},
      // A channel's URL and login are the receivers' own: super admins only, reads too.
      {{"GET", "/admin/alerts/channels"}, {Role::kSuperAdmin}},
      {{"POST", "/admin/alerts/channels"}, {Role::kSuperAdmin}},
      {{"PUT", "/admin/alerts/channels/:id"}, {Role::kSuperAdmin}},
      {{"DELETE", "/admin/alerts/channels/:id"}, {Role::kSuperAdmin}},
      {{"POST", "/admin/alerts/channels/:id/test"}, {Role::kSuperAdmin}},
      {{"GET", "/admin/alerts"}, {Role::kViewer}},
      {{"GET", "/admin/alerts/:key/attempts"}, {Role::kViewer}},
      {{"GET", "/admin/audit"}, {Role::kSuperAdmin}},
      {{"GET", "/admin/audit/verify"}, {Role::kSuperAdmin}},
  };
  for (const Route& r : RouteTable()) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    auto it = want.find({r.method, r.path});
    // Has to be an ASSERT, because `it` is dereferenced below. It also ends the test at the first
    // route without an entry, so several new routes show up one run at a time.
    ASSERT_NE(it, want.end()) << "no least role decided for this route";
    const RouteAccess got = AccessOf(r);
    EXPECT_EQ(got.least, it->second.least);
    // Compared for every route, so a rule that grants access to one's own record by mistake fails
    // even when its least role is right.
    EXPECT_EQ(got.self, it->second.self);
  }
}

// Covers both ways to be let in, by role and by owning the record, and the near misses of each.
TEST(RoutesTest, MayCall) {
  using auth::AccountKind;
  using auth::Role;
  // The two ids differ in their last digit only, so a comparison that stopped short would let the
  // wrong caller through.
  const std::string me = "65f0c0ffee0123456789abcd";
  const std::string other = "65f0c0ffee0123456789abce";
  // Fetches the row through MatchRoute, as a request would. ASSERT macros need a void function, so
  // a miss is recorded by EXPECT and an empty Route returned instead of dereferencing nothing.
  auto route = [](std::string_view method, std::string_view path) {
    auto m = MatchRoute(method, path);
    EXPECT_TRUE(m.has_value()) << method << " " << path;
    return m ? *m->route : Route{};
  };
  // Named locals, because the cases below keep pointers to them.
  const Route create_job = route("POST", "/admin/scheduler/jobs");
  const Route list_jobs = route("GET", "/admin/scheduler/jobs");
  const Route new_user = route("POST", "/admin/admin-users");
  // The "x" only fills the placeholder and its match is dropped; the id under test comes from each
  // case.
  const Route password = route("POST", "/admin/admin-users/x/change-password");
  struct Case {
    std::string name;
    const Route* route;
    std::string id;
    Caller caller;
    bool want;
  };
  // The password rows vary one thing at a time. A viewer passes with its own id, fails with the
  // other id, and fails again with its own id under the kProfile kind, where only the kind check
  // stands in the way. The super admin passes on role alone, before the id is looked at.
  const Case cases[] = {
      {"viewer reads", &list_jobs, "", {{AccountKind::kAdminUser, me}, "v", Role::kViewer}, true},
      {"viewer writes a job",
       &create_job,
       "",
       {{AccountKind::kAdminUser, me}, "v", Role::kViewer},
       false},
      {"operator writes a job",
       &create_job,
       "",
       {{AccountKind::kAdminUser, me}, "o", Role::kOperator},
       true},
      {"operator adds a user",
       &new_user,
       "",
       {{AccountKind::kAdminUser, me}, "o", Role::kOperator},
       false},
      {"super admin adds a user",
       &new_user,
       "",
       {{AccountKind::kAdminUser, me}, "s", Role::kSuperAdmin},
       true},
      {"viewer's own password",
       &password,
       me,
       {{AccountKind::kAdminUser, me}, "v", Role::kViewer},
       true},
      {"viewer's another's password",
       &password,
       other,
       {{AccountKind::kAdminUser, me}, "v", Role::kViewer},
       false},
      {"a profile id is no user's",
       &password,
       me,
       {{AccountKind::kProfile, me}, "v", Role::kViewer},
       false},
      {"super admin, another's password",
       &password,
       other,
       {{AccountKind::kAdminUser, me}, "s", Role::kSuperAdmin},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayCall(*c.route, c.id, c.caller), c.want);
  }
}

// Checks which row a request reaches and what is taken for the id, including the requests that
// must reach none.
TEST(RoutesTest, Match) {
  struct Case {
    std::string method;
    std::string path;
    std::string want_pattern;  // empty: no match
    std::string want_id;
  };
  // "stats" must hit its literal row, while "stats2" falls through to ":id". Empty segments are
  // the subtle part: in "jobs//run" the empty one is not last and becomes an empty id, in "jobs/"
  // it is last and refused, and in "jobs//" the first empty one is taken as the id but a further
  // segment remains, so the lengths differ. Methods and paths are case-sensitive.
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
      {"GET", "/admin/scheduler/executions/count", "/admin/scheduler/executions/count", ""},
      {"DELETE", "/admin/scheduler/jobs/x", "/admin/scheduler/jobs/:id", "x"},
      {"DELETE", "/admin/scheduler/jobs", "", ""},
      // HEAD reaches every GET route and no other.
      {"HEAD", "/admin/scheduler/jobs", "/admin/scheduler/jobs", ""},
      {"HEAD", "/admin/scheduler/executions/x/logfile", "/admin/scheduler/executions/:id/logfile",
       "x"},
      {"HEAD", "/admin/scheduler/jobs/x/run", "", ""},
      {"head", "/admin/scheduler/jobs", "", ""},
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
    // Stops before `m` is dereferenced when there is no match.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route->path, c.want_pattern);
    // A HEAD request is answered with the GET row itself, so the route's method differs from the
    // one asked for.
    EXPECT_EQ(m->route->method, c.method == "HEAD" ? "GET" : c.method);
    EXPECT_EQ(m->id, c.want_id);
  }
}

// These paths are ones that do not match as they stand; the question is whether the path without
// its last slash does.
TEST(RoutesTest, TrailingSlashTargets) {
  struct Case {
    std::string method;
    std::string path;
    std::string want;  // empty: none
  };
  // Only the last slash goes: "jobs//run/" keeps its inner empty segment and reaches the run route
  // with an empty id, while "jobs//" turns into "jobs/", itself refused. "/" is too short to
  // strip, so "//" is tried instead and reaches nothing.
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
    // Folding "none" into an empty text loses nothing, since a target is never empty: a slash is
    // removed only from paths longer than one character, and otherwise one is added.
    EXPECT_EQ(target.value_or(""), c.want);
  }
}

TEST(RoutesTest, EscapePath) {
  EXPECT_EQ(EscapePath("/admin/scheduler/jobs"), "/admin/scheduler/jobs");
  // Encoding works byte by byte, so the two UTF-8 bytes of "ü" give two escapes. The slash stays,
  // while the space, '?', '#' and a bare '%' are all escaped.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
}

}  // namespace
}  // namespace sc::router
