// Everything the admin API's endpoints use, fixed when the router is built.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/api/router/api_metrics.h"
#include "internal/executor/detached_runs.h"
#include "internal/executor/recorded_run.h"
#include "internal/executor/run_limits.h"
#include "internal/executor/service.h"
#include "internal/jobdef/handler.h"
#include "internal/jobdef/registry.h"
#include "internal/store/account_stores.h"
#include "internal/store/alerts.h"
#include "internal/store/audit.h"
#include "internal/store/instances.h"
#include "internal/store/job_configs.h"
#include "internal/store/job_executions.h"
#include "internal/store/settings_stores.h"
#include "pkg/auth/access_guard.h"
#include "pkg/auth/login_throttle.h"
#include "pkg/log/log.h"

namespace sc::router {

// Read-only after the router is built; every request shares it.
struct RouterDeps {
  std::shared_ptr<const jobdef::Registry> registry;
  std::shared_ptr<const store::JobConfigLister> job_config_store;
  std::shared_ptr<const store::JobExecutionLister> execution_store;
  std::shared_ptr<const store::AdminProfileStore> profile_store;
  std::shared_ptr<const store::AdminUserStore> admin_user_store;
  std::shared_ptr<const store::SystemConfigStore> config_store;
  std::shared_ptr<const store::GlobalConfigStore> global_config_store;
  // The workers' and apis' heartbeats; null: the instances route answers 503.
  std::shared_ptr<const store::InstanceLister> instance_store;
  std::shared_ptr<const executor::Service> executor;
  // Where every change, sign-in, manual run and stop made through the api is recorded (audit.h);
  // null: nothing is, and the audit routes answer 503.
  std::shared_ptr<const store::AuditTrail> audit_trail;
  // Password of admin users created without one.
  std::string default_admin_password;
  // The fewest characters of a password set through the api; the api program sets it from
  // MIN_PASSWORD_LENGTH (8 unless set).
  size_t min_password_length = 1;

  // Checks the bearer token of every route but the login, whose tokens its signer issues.
  // Without it every route but the login answers 401.
  std::shared_ptr<const auth::AccessGuard> access;
  // Receives the access log, recovered failures and nothing else; null writes nothing.
  std::shared_ptr<log::Logger> logger;
  // The clock and zone of "today" on the dashboard and of times set during a request.
  std::function<absl::Time()> clock = [] { return absl::Now(); };
  absl::TimeZone zone = absl::LocalTimeZone();
  // The zone in which the schedule preview reads cron expressions that name none, as the
  // workers do (CRON_TIMEZONE); none: the process's local zone.
  std::optional<absl::TimeZone> cron_zone;
  // The clock of durations (the access log's latency): monotonic, so that a step of the wall
  // clock never shows up as a negative or an inflated duration.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Where full execution logs are, relative to the working directory.
  std::string log_dir = jobdef::LogCollector::kLogDir;
  // This api instance's heartbeat id, recorded on the executions of its manual runs; empty
  // records none.
  std::string runner_id;
  // When set, GET /metrics answers its exposition without a token, and every request and
  // manual run is counted.
  std::shared_ptr<ApiMetrics> metrics;
  // Failed sign-ins by account and client address, and the bound of sign-ins checked at once.
  // Made by the router when null.
  std::shared_ptr<auth::LoginThrottle> login_throttle;
  // The web origins allowed to call the api from a browser (API_CORS_ORIGINS), each as a
  // browser sends it ("https://console.example.com"); empty: every origin ("*").
  std::vector<std::string> cors_origins;
  // When positive, a page of the history counts at most this many matches for its total and
  // says so when more match (EXECUTION_TOTAL_CAP); GET /admin/scheduler/executions/count has the
  // exact number. 0: every page has the exact total.
  int64_t execution_total_cap = 0;
  // Set when the global config's run limits apply (APPLY_GLOBAL_CONFIG): manual runs take their
  // place among this api's runs and their default timeout from it, and a saved global config
  // must hold usable limits. Null: the global config is stored and served only.
  std::shared_ptr<executor::RunLimits> run_limits;
  // The channels alerts go to and the outbox they wait in (its delivery history); null: the
  // alert routes answer 503. `before_outcome` is what each manual run writes before its outcome
  // (its alert).
  std::shared_ptr<const store::AlertChannels> alert_channels;
  std::shared_ptr<const store::AlertHistory> alert_history;
  std::function<void(const Context&, const model::JobExecution&, const model::JobConfig&)>
      before_outcome;

  // Made by the router from `Registry`, which never changes: the handler list's answer.
  std::shared_ptr<const std::string> handler_list_body;
  // Made by the router from the stores, the executor, the clock, `LogDir` and `RunnerID`: the
  // road of a manual run.
  std::shared_ptr<const executor::RecordedRun> manual_run;
  // Where manual runs asked for with `async` go on; the api stops them at its own stop. Made by
  // the router when null (then nothing stops them).
  std::shared_ptr<const executor::DetachedRuns> detached_runs;
  // Where this api's manual runs are registered while they run, so that its poll of stop
  // requests cancels them; null: they cannot be stopped so.
  std::shared_ptr<executor::RunRegistry> runs;
  // Whether the instance with this runner id has stopped (its runs then are marked at once
  // when asked to stop); null: every runner counts as alive.
  std::function<Result<bool>(const Context& ctx, const std::string& runner)> runner_gone;
};

}  // namespace sc::router
