// The route table of the admin API: the single source of truth for which method and path reach
// which endpoint, for the unmatched answer and for the trailing-slash redirects.
//
// The table is a constant; the functions are stateless and safe for concurrent use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/router/deps.h"
#include "internal/api/router/endpoint.h"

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

// The 27 routes in their order of registration.
std::span<const Route> RouteTable();

struct RouteMatch {
  const Route* route = nullptr;
  std::string id;  // the segment in place of ":id", or empty
};

// The route that `method` and the (percent-decoded) `path` reach; none when no route matches
// both. A path is compared segment by segment, so "/a//b" is not "/a/b".
std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path);

// For a request that no route matches: the path with its trailing slash removed, or with one
// added, when that path reaches a route of the same method; none otherwise.
std::optional<std::string> TrailingSlashTarget(std::string_view method, std::string_view path);

// Percent-encodes what a path may not carry as is ('/' stays a separator).
std::string EscapePath(std::string_view path);

}  // namespace sc::router
