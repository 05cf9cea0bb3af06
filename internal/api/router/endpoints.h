// The endpoints of the admin API. Each is a plain function from the router's dependencies and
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
Answer ListHandlers(const RouterDeps& deps, const Call& call);
// The body of ListHandlers' answer for `registry`.
std::string HandlerListBody(const jobdef::Registry& registry);
Answer ListJobs(const RouterDeps& deps, const Call& call);
Answer GetJob(const RouterDeps& deps, const Call& call);
Answer CreateJob(const RouterDeps& deps, const Call& call);
Answer UpdateJob(const RouterDeps& deps, const Call& call);
Answer ToggleJob(const RouterDeps& deps, const Call& call);
// 409 while a run of the job is going on a live runner; the job's executions stay.
Answer DeleteJob(const RouterDeps& deps, const Call& call);

// Manual runs and execution history.
Answer RunJob(const RouterDeps& deps, const Call& call);
Answer ListExecutions(const RouterDeps& deps, const Call& call);
// {"total": n}: the exact number of executions of the jobId and status filters.
Answer CountExecutions(const RouterDeps& deps, const Call& call);
Answer GetExecution(const RouterDeps& deps, const Call& call);
Answer DownloadExecutionLog(const RouterDeps& deps, const Call& call);
// Asks the process that runs the execution to stop it (202 with the request that stands), or
// marks it failed at once when that process has stopped (200); 409 when it is not running.
Answer StopExecution(const RouterDeps& deps, const Call& call);

// The console's reading aids: a schedule's next due times, and the history's figures by time
// bucket (insights.h).
Answer SchedulePreview(const RouterDeps& deps, const Call& call);
Answer ExecutionStats(const RouterDeps& deps, const Call& call);

// Dashboard.
Answer DashboardOverview(const RouterDeps& deps, const Call& call);

// The operator's own account.
Answer Login(const RouterDeps& deps, const Call& call);
Answer GetProfile(const RouterDeps& deps, const Call& call);
Answer UpdateProfile(const RouterDeps& deps, const Call& call);
Answer ChangeProfilePassword(const RouterDeps& deps, const Call& call);
// Ends every token of the caller's account, the one of this call included.
Answer Logout(const RouterDeps& deps, const Call& call);

// Admin users, system configs and the global config.
Answer ListAdminUsers(const RouterDeps& deps, const Call& call);
Answer CreateAdminUser(const RouterDeps& deps, const Call& call);
Answer UpdateAdminUser(const RouterDeps& deps, const Call& call);
Answer ChangeAdminUserPassword(const RouterDeps& deps, const Call& call);
// 409 for the caller's own account and for the last active super admin.
Answer DeleteAdminUser(const RouterDeps& deps, const Call& call);
Answer ListSystemConfigs(const RouterDeps& deps, const Call& call);
Answer CreateSystemConfig(const RouterDeps& deps, const Call& call);
Answer UpdateSystemConfig(const RouterDeps& deps, const Call& call);
Answer ToggleSystemConfig(const RouterDeps& deps, const Call& call);
Answer DeleteSystemConfig(const RouterDeps& deps, const Call& call);

// Every worker and api instance of the meta database, whether it counts as live, its runs going.
Answer ListInstances(const RouterDeps& deps, const Call& call);

// alerts.cpp
Answer ListAlertChannels(const RouterDeps& deps, const Call& call);
Answer CreateAlertChannel(const RouterDeps& deps, const Call& call);
Answer UpdateAlertChannel(const RouterDeps& deps, const Call& call);
Answer DeleteAlertChannel(const RouterDeps& deps, const Call& call);
Answer TestAlertChannel(const RouterDeps& deps, const Call& call);
Answer ListAlerts(const RouterDeps& deps, const Call& call);
Answer ListAlertAttempts(const RouterDeps& deps, const Call& call);
Answer GetGlobalConfig(const RouterDeps& deps, const Call& call);
Answer UpdateGlobalConfig(const RouterDeps& deps, const Call& call);
// A channel as its answers write it, the secret masked.
std::string AlertChannelJSON(const model::AlertChannel& channel, const TimeForm& form);

// audit.cpp: the trail's pages, and the check of its chain.
Answer ListAudit(const RouterDeps& deps, const Call& call);
Answer VerifyAudit(const RouterDeps& deps, const Call& call);

// The stored form of a new admin user's password: empty for an empty password, otherwise a
// salted argon2id hash. Fails only when hashing does.
Result<std::string> ModelPasswordHash(std::string_view password);

}  // namespace sc::router
