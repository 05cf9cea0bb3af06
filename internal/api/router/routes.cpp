#include "internal/api/router/routes.h"

#include <array>

#include "absl/strings/str_format.h"
#include "internal/api/router/endpoints.h"

namespace sc::router {

namespace {

constexpr std::array<Route, 25> kRoutes{{
    {"POST", "/admin/account/login", &login, true},
    {"GET", "/admin/dashboard/overview", &dashboardOverview},
    {"GET", "/admin/scheduler/handlers", &listHandlers},
    {"GET", "/admin/scheduler/jobs", &listJobs},
    {"GET", "/admin/scheduler/jobs/:id", &getJob},
    {"POST", "/admin/scheduler/jobs", &createJob},
    {"PUT", "/admin/scheduler/jobs/:id", &updateJob},
    {"POST", "/admin/scheduler/jobs/:id/toggle", &toggleJob},
    {"POST", "/admin/scheduler/jobs/:id/run", &runJob},
    {"GET", "/admin/scheduler/global-config", &getGlobalConfig},
    {"PUT", "/admin/scheduler/global-config", &updateGlobalConfig},
    {"GET", "/admin/scheduler/executions", &listExecutions},
    {"GET", "/admin/scheduler/executions/:id", &getExecution},
    {"GET", "/admin/scheduler/executions/:id/logfile", &downloadExecutionLog},
    {"GET", "/admin/account/profile", &getProfile},
    {"PUT", "/admin/account/profile", &updateProfile},
    {"POST", "/admin/account/change-password", &changeProfilePassword},
    {"GET", "/admin/admin-users", &listAdminUsers},
    {"POST", "/admin/admin-users", &createAdminUser},
    {"PUT", "/admin/admin-users/:id", &updateAdminUser},
    {"POST", "/admin/admin-users/:id/change-password", &changeAdminUserPassword},
    {"GET", "/admin/system-configs", &listSystemConfigs},
    {"POST", "/admin/system-configs", &createSystemConfig},
    {"PUT", "/admin/system-configs/:id", &updateSystemConfig},
    {"POST", "/admin/system-configs/:id/toggle", &toggleSystemConfig},
}};

// The next '/'-separated segment of `s` from `pos`; `pos` moves past its separator, or to npos
// after the last segment.
std::string_view nextSegment(std::string_view s, size_t& pos) {
  const size_t end = s.find('/', pos);
  std::string_view seg = s.substr(pos, end == std::string_view::npos ? end : end - pos);
  pos = end == std::string_view::npos ? end : end + 1;
  return seg;
}

bool matchPath(std::string_view pattern, std::string_view path, std::string* id) {
  size_t p = 0;
  size_t q = 0;
  while (p != std::string_view::npos && q != std::string_view::npos) {
    std::string_view want = nextSegment(pattern, p);
    std::string_view got = nextSegment(path, q);
    if (want.starts_with(':')) {
      // An empty id between two slashes still reaches the route, whose id check refuses it;
      // an empty last segment is a trailing slash, which the redirects deal with.
      if (got.empty() && q == std::string_view::npos) return false;
      *id = std::string(got);
    } else if (want != got) {
      return false;
    }
  }
  return p == std::string_view::npos && q == std::string_view::npos;
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

std::optional<RouteMatch> matchRoute(std::string_view method, std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.method != method) continue;
    std::string id;
    if (matchPath(r.path, path, &id)) return RouteMatch{&r, std::move(id)};
  }
  return std::nullopt;
}

std::optional<std::string> trailingSlashTarget(std::string_view method, std::string_view path) {
  std::string other;
  if (path.size() > 1 && path.ends_with('/')) {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  if (matchRoute(method, other)) return other;
  return std::nullopt;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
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
