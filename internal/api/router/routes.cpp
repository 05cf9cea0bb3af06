/*
 * Resolves a method and path to an entry of one constant table, and decides which role may use
 * that entry. MatchRoute takes the first row that fits, so the order of the rows is part of the
 * behaviour. AccessOf then looks the row up by its method and pattern text in a second table, and
 * MayCall weighs the result against the caller. TrailingSlashTarget tries an altered path through
 * MatchRoute, so redirects follow the same rows. A RouteMatch points into the table, which lives
 * as long as the program.
 */
#include "internal/api/router/routes.h"

#include <array>

#include "absl/strings/str_format.h"
#include "internal/api/router/endpoints.h"

namespace sc::router {

namespace {

// Keep the array size equal to the number of rows: too many rows do not compile, while too few
// leave value-initialized entries at the end with an empty path and a null endpoint. The two
// trailing flags are `open` and `from_memory`, in that order, so `false, true` sets only the
// second.
constexpr std::array<Route, 43> kRoutes{{
    {"POST", "/admin/account/login", &Login, true},
    {"GET", "/admin/dashboard/overview", &DashboardOverview},
    {"GET", "/admin/scheduler/handlers", &ListHandlers, false, true},
    {"GET", "/admin/scheduler/jobs", &ListJobs},
    {"GET", "/admin/scheduler/jobs/:id", &GetJob},
    {"POST", "/admin/scheduler/jobs", &CreateJob},
    {"PUT", "/admin/scheduler/jobs/:id", &UpdateJob},
    {"DELETE", "/admin/scheduler/jobs/:id", &DeleteJob},
    {"POST", "/admin/scheduler/jobs/:id/toggle", &ToggleJob},
    {"POST", "/admin/scheduler/jobs/:id/run", &RunJob},
    {"GET", "/admin/scheduler/schedule-preview", &SchedulePreview},
    {"GET", "/admin/scheduler/global-config", &GetGlobalConfig},
    {"PUT", "/admin/scheduler/global-config", &UpdateGlobalConfig},
    {"GET", "/admin/scheduler/executions", &ListExecutions},
    // Before ":id", which would take "stats" or "count" for an id.
    {"GET", "/admin/scheduler/executions/stats", &ExecutionStats},
    {"GET", "/admin/scheduler/executions/count", &CountExecutions},
    {"GET", "/admin/scheduler/executions/:id", &GetExecution},
    {"GET", "/admin/scheduler/executions/:id/logfile", &DownloadExecutionLog},
    {"POST", "/admin/scheduler/executions/:id/stop", &StopExecution},
    {"GET", "/admin/account/profile", &GetProfile},
    {"PUT", "/admin/account/profile", &UpdateProfile},
    {"POST", "/admin/account/change-password", &ChangeProfilePassword},
    {"POST", "/admin/account/logout", &Logout},
    {"GET", "/admin/admin-users", &ListAdminUsers},
    {"POST", "/admin/admin-users", &CreateAdminUser},
    {"PUT", "/admin/admin-users/:id", &UpdateAdminUser},
    {"DELETE", "/admin/admin-users/:id", &DeleteAdminUser},
    {"POST", "/admin/admin-users/:id/change-password", &ChangeAdminUserPassword},
    {"GET", "/admin/alerts/channels", &ListAlertChannels},
    {"POST", "/admin/alerts/channels", &CreateAlertChannel},
    {"PUT", "/admin/alerts/channels/:id", &UpdateAlertChannel},
    {"DELETE", "/admin/alerts/channels/:id", &DeleteAlertChannel},
    {"POST", "/admin/alerts/channels/:id/test", &TestAlertChannel},
    {"GET", "/admin/alerts", &ListAlerts},
    {"GET", "/admin/alerts/:key/attempts", &ListAlertAttempts},
    {"GET", "/admin/system-configs", &ListSystemConfigs},
    {"POST", "/admin/system-configs", &CreateSystemConfig},
    {"PUT", "/admin/system-configs/:id", &UpdateSystemConfig},
    {"POST", "/admin/system-configs/:id/toggle", &ToggleSystemConfig},
    {"GET", "/admin/audit", &ListAudit},
    {"GET", "/admin/audit/verify", &VerifyAudit},
    {"DELETE", "/admin/system-configs/:id", &DeleteSystemConfig},
    {"GET", "/admin/instances", &ListInstances},
}};

// Both texts are compared with a Route's own, so `path` is the pattern exactly as the route table
// spells it, placeholder name included, and not a request path.
struct AccessRule {
  std::string_view method;
  std::string_view path;
  RouteAccess access;
};

// The exceptions to "GET: any role, any other method: super admin". Rules may name routes that
// this build does not serve; they then apply to nothing.
constexpr std::array<AccessRule, 11> kAccessRules{{
    {"POST", "/admin/scheduler/jobs", {auth::Role::kOperator}},
    {"PUT", "/admin/scheduler/jobs/:id", {auth::Role::kOperator}},
    {"DELETE", "/admin/scheduler/jobs/:id", {auth::Role::kOperator}},
    {"POST", "/admin/scheduler/jobs/:id/toggle", {auth::Role::kOperator}},
    {"POST", "/admin/scheduler/jobs/:id/run", {auth::Role::kOperator}},
    {"POST", "/admin/scheduler/executions/:id/stop", {auth::Role::kOperator}},
    {"POST", "/admin/account/logout", {auth::Role::kViewer}},
    {"POST", "/admin/admin-users/:id/change-password", {auth::Role::kSuperAdmin, true}},
    // A channel's URL may carry the receiver's own token.
    {"GET", "/admin/alerts/channels", {auth::Role::kSuperAdmin}},
    // Who did what, from where: the accounts' business.
    {"GET", "/admin/audit", {auth::Role::kSuperAdmin}},
    {"GET", "/admin/audit/verify", {auth::Role::kSuperAdmin}},
}};

// The next '/'-separated segment of `s` from `pos`; `pos` moves past its separator, or to npos
// after the last segment.
std::string_view NextSegment(std::string_view s, size_t& pos) {
  // `pos` must not be npos on entry, since substr would throw; MatchPath's loop condition sees to
  // that. For "/a/b" the calls give "" (pos 1), "a" (pos 3) and "b" (pos npos).
  const size_t end = s.find('/', pos);
  std::string_view seg = s.substr(pos, end == std::string_view::npos ? end : end - pos);
  // After a trailing slash this equals the size of `s`, not npos, so one more call yields an empty
  // last segment. That is how "/jobs/" differs from "/jobs".
  pos = end == std::string_view::npos ? end : end + 1;
  return seg;
}

// Walks both texts in step, one segment each per round. Any segment starting with ':' is a
// placeholder whatever its name, so ":key" fills `id` too. `id` is written as soon as a
// placeholder is met and may hold text even when the result is false.
bool MatchPath(std::string_view pattern, std::string_view path, std::string* id) {
  size_t p = 0;
  size_t q = 0;
  while (p != std::string_view::npos && q != std::string_view::npos) {
    std::string_view want = NextSegment(pattern, p);
    std::string_view got = NextSegment(path, q);
    if (want.starts_with(':')) {
      // An empty id between two slashes still reaches the route, whose id check refuses it;
      // an empty last segment is a trailing slash, which the redirects deal with.
      if (got.empty() && q == std::string_view::npos) return false;
      *id = std::string(got);
    } else if (want != got) {
      return false;
    }
  }
  // Both must end in the same round. Pattern "/jobs" against "/jobs/x" leaves the loop with `q`
  // still inside the path, which is no match.
  return p == std::string_view::npos && q == std::string_view::npos;
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

// A rule replaces the default as a whole, `self` included. HEAD needs no rule of its own, because
// MatchRoute hands out the GET row for it.
RouteAccess AccessOf(const Route& route) {
  for (const AccessRule& rule : kAccessRules) {
    if (rule.method == route.method && rule.path == route.path) return rule.access;
  }
  if (route.method == "GET") return {auth::Role::kViewer};
  return {auth::Role::kSuperAdmin};
}

// `route.open` is not consulted: for the login this answers by the super admin default, so
// openness has to be handled before asking here.
bool MayCall(const Route& route, std::string_view id, const Caller& caller) {
  const RouteAccess access = AccessOf(route);
  if (auth::Allows(caller.role, access.least)) return true;
  // The kind is compared because an account of another kind may carry the same id text. An empty
  // id is refused because "//" in a path can produce one. The ids are compared as plain text, so
  // letter case counts.
  return access.self && caller.subject.kind == auth::AccountKind::kAdminUser && !id.empty() &&
         caller.subject.id == id;
}

std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path) {
  // HEAD is GET without the body, which the HTTP server leaves out.
  if (method == "HEAD") method = "GET";
  for (const Route& r : kRoutes) {
    if (r.method != method) continue;
    // Fresh for each row, as a failed try may leave text behind:
    // "/admin/scheduler/executions/5/logfile" sets it to "5" on the shorter ":id" row before that
    // row fails on length.
    std::string id;
    if (MatchPath(r.path, path, &id)) return RouteMatch{&r, std::move(id)};
  }
  return std::nullopt;
}

// Takes off one slash at most, so "/admin/scheduler/jobs//" becomes "/admin/scheduler/jobs/",
// which still matches nothing. The result is not percent-encoded.
std::optional<std::string> TrailingSlashTarget(std::string_view method, std::string_view path) {
  std::string other;
  if (path.size() > 1 && path.ends_with('/')) {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  if (MatchRoute(method, other)) return other;
  return std::nullopt;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // '%' is not kept, so the input must be decoded text: "%20" would come out as "%2520". '?' and
    // '#' are encoded too, as they would otherwise start a query or a fragment.
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += absl::StrFormat("%%%02X", c);
    }
  }
  return out;
}

}  // namespace sc::router
