// The audit trail's side of the router: which calls it records and how, in one place that every
// call to an endpoint goes through.
//
// A call that changed something (a create, an update, a toggle, a delete, a password change), a
// manual run, a stop, a sign-out, a sign-in and a failed sign-in whose password was checked each
// append one entry: who (the signed-in account; for a sign-in the account name as given), when,
// the client's address, which record (collection and id), and the record before and after as the
// api answers it, so with every secret masked. Refusals (4xx, 5xx) change nothing and are not
// recorded, nor are sign-ins refused before any password is checked (429: throttled or too many
// at once; 400), so that a flood of them neither fills the trail nor loads the database. An
// entry that cannot be written is logged and counted, and the call's answer stands.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/router/deps.h"
#include "internal/api/router/endpoint.h"
#include "internal/api/router/routes.h"

namespace sc::router {

// Calls `route`'s endpoint, recording the call in the trail when the route is one it records.
Answer CallAudited(const RouterDeps& deps, const Route& route, const Call& call);

// Appends one entry made by `call`'s caller from its client, at the router's clock; a failure is
// logged and counted. For what the route table's rules do not cover.
void RecordAudit(const RouterDeps& deps, const Call& call, model::AuditEntry entry);

// Whether calls of `method` and `path` (a route's pattern) are recorded.
bool IsAudited(std::string_view method, std::string_view path);

}  // namespace sc::router
