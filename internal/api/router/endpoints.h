// The 25 endpoints of the admin API. Each is a plain function from the router's dependencies and
// one call to an answer; the router does the HTTP around them (routing, CORS, tokens, logging).
//
// Every endpoint follows the same conventions: a malformed `:id` answers 400 "invalid id" before
// anything else; a body that fails decoding or leaves a required member empty answers 400 with
// that text; a missing record answers 404 with the record's "... not found"; a store error
// answers 500 with the store's own text. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/router/deps.h"
#include "internal/api/router/endpoint.h"

namespace sc::router {

// Job management.
Answer listHandlers(const RouterDeps& deps, const Call& call);
Answer listJobs(const RouterDeps& deps, const Call& call);
Answer getJob(const RouterDeps& deps, const Call& call);
Answer createJob(const RouterDeps& deps, const Call& call);
Answer updateJob(const RouterDeps& deps, const Call& call);
Answer toggleJob(const RouterDeps& deps, const Call& call);

// Manual runs and execution history.
Answer runJob(const RouterDeps& deps, const Call& call);
Answer listExecutions(const RouterDeps& deps, const Call& call);
Answer getExecution(const RouterDeps& deps, const Call& call);
Answer downloadExecutionLog(const RouterDeps& deps, const Call& call);

// Dashboard.
Answer dashboardOverview(const RouterDeps& deps, const Call& call);

// The operator's own account.
Answer login(const RouterDeps& deps, const Call& call);
Answer getProfile(const RouterDeps& deps, const Call& call);
Answer updateProfile(const RouterDeps& deps, const Call& call);
Answer changeProfilePassword(const RouterDeps& deps, const Call& call);

// Admin users, system configs and the global config.
Answer listAdminUsers(const RouterDeps& deps, const Call& call);
Answer createAdminUser(const RouterDeps& deps, const Call& call);
Answer updateAdminUser(const RouterDeps& deps, const Call& call);
Answer changeAdminUserPassword(const RouterDeps& deps, const Call& call);
Answer listSystemConfigs(const RouterDeps& deps, const Call& call);
Answer createSystemConfig(const RouterDeps& deps, const Call& call);
Answer updateSystemConfig(const RouterDeps& deps, const Call& call);
Answer toggleSystemConfig(const RouterDeps& deps, const Call& call);
Answer getGlobalConfig(const RouterDeps& deps, const Call& call);
Answer updateGlobalConfig(const RouterDeps& deps, const Call& call);

// The stored form of a new admin user's password: empty for an empty password, otherwise a
// salted argon2id hash. Fails only when hashing does.
Result<std::string> modelPasswordHash(std::string_view password);

}  // namespace sc::router
