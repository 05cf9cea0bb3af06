// The route table of the admin API: the single source of truth for which method and path reach
// which endpoint, for the unmatched answer and for the trailing-slash redirects; and beside it
// the least role that may call each route (`AccessOf`).
//
// The table is a constant; the functions are stateless and safe for concurrent use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/router/deps.h"
#include "internal/api/router/endpoint.h"
#include "pkg/auth/role.h"

namespace sc::router {

using Endpoint = Answer (*)(const RouterDeps& deps, const Call& call);

struct Route {
  std::string_view method;
  // Segments separated by '/'; ":id" stands for any one segment, also an empty one unless it
  // would be the path's last ("/jobs//run" reaches the route with an empty id, "/jobs/" does
  // not: that is a trailing slash).
  std::string_view path;
  Endpoint endpoint;
  // Answered without a bearer token (the login only).
  bool open = false;
  // Answered from memory alone, reading no store: may be served on a network thread.
  bool from_memory = false;
};

// The 43 routes in their order of registration; each GET route also answers HEAD.
std::span<const Route> RouteTable();

// Who may call a route: accounts of `least` role or above; with `self`, also any account on its
// own record (the `:id` of the path is the caller's admin user id).
struct RouteAccess {
  auth::Role least = auth::Role::kSuperAdmin;
  bool self = false;
};

// The access of `route`: reads (GET) are open to every role; the writes of jobs and their runs
// need an operator; a sign-out any role, and a user's own password change any role on its own
// record; the alert channels and the audit trail are read by super admins only; every other
// write (accounts, settings) a super admin. A write not named in the rules
// needs a super admin, so that a route added without a thought is closed rather than open.
RouteAccess AccessOf(const Route& route);

// Whether `caller` may call `route` with `id` as its `:id`.
bool MayCall(const Route& route, std::string_view id, const Caller& caller);

struct RouteMatch {
  const Route* route = nullptr;
  std::string id;  // the segment in place of ":id", or empty
};

// The route that `method` and the (percent-decoded) `path` reach; none when no route matches
// both. HEAD reaches the GET routes. A path is compared segment by segment, so "/a//b" is not
// "/a/b".
std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path);

// For a request that no route matches: the path with its trailing slash removed, or with one
// added, when that path reaches a route of the same method; none otherwise.
std::optional<std::string> TrailingSlashTarget(std::string_view method, std::string_view path);

// Percent-encodes what a path may not carry as is ('/' stays a separator).
std::string EscapePath(std::string_view path);

}  // namespace sc::router
