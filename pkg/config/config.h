// Settings of every program, read once at start from the process environment, which up to three
// `.env` files in the working directory may complete first.
//
// `Load` changes the process environment and must run before any other thread exists. The
// returned `Config` is a plain value, copied into every component that needs it. Durations and
// limits are read into typed values here, once; a text that cannot be used gives the setting's
// fallback and one `Warning`, which the program logs once its logger exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"

namespace sc::config {

// The password of the default admin records when DEFAULT_ADMIN_PASSWORD is not set. Anyone who
// reads this source knows it: the api warns at start while it is in force.
inline constexpr std::string_view kBuiltinAdminPassword = "koala907";

// A setting whose text was not usable, and what was taken instead: logged as
// "<subject> not usable, <fallback>" with `attrs` by the programs that read the setting.
struct Warning {
  std::string variable;  // "HEARTBEAT_INTERVAL"
  std::string subject;   // "heartbeat interval"
  std::string fallback;  // "using the default"
  std::vector<std::pair<std::string, std::string>> attrs;

  std::string Message() const { return subject + " not usable, " + fallback; }
};

struct Config {
  int64_t http_port = 10090;
  int64_t worker_http_port = 10091;
  std::string mongo_host = "127.0.0.1";
  int64_t mongo_port = 27017;
  std::string mongo_username;
  std::string mongo_password;
  std::string mongo_auth_source = "admin";
  std::string business_mongo_database = "im_business";
  std::string scheduler_mongo_database = "scheduler_center";
  std::string redis_addr;
  std::string redis_username;
  std::string redis_password;
  std::string default_admin_password = std::string(kBuiltinAdminPassword);
  // Secret that signs admin API tokens; when empty the API makes a random one per process.
  std::string admin_token_secret;
  // Lifetime of an admin API token: at least a second.
  absl::Duration admin_token_ttl = absl::Hours(12);
  // Age past which the worker deletes execution records and their full log files, and the api
  // and worker the files of their log folders: positive; none keeps everything.
  std::optional<absl::Duration> execution_retention;
  // Whether `api` and `worker` create, at start, the indexes our jobs' queries need in the
  // business database (CREATE_BUSINESS_INDEXES=true); that database is the messaging service's,
  // so nothing is created there unasked.
  bool create_business_indexes = false;
  // Whether the api and the workers apply the scheduler's global config (APPLY_GLOBAL_CONFIG=true):
  // its `maxConcurrentJobs` bounds the runs going at once in each process and its
  // `defaultTimeoutSeconds` is the timeout of jobs that set none. Without it the global config
  // is stored and served only.
  bool apply_global_config = false;
  // How often the worker reads the changes of `job_configs` and applies them to its schedule:
  // positive; none reads the jobs once, at start.
  std::optional<absl::Duration> worker_reload_interval;
  // Whether several workers share the meta database, each due run going to one of them
  // (WORKER_CLUSTER=true).
  bool worker_cluster = false;
  // The most scheduled runs at once; due runs beyond them wait. 0: no limit.
  size_t worker_max_concurrent_runs = 256;
  // The most api requests handled at once, each on a thread of the api's handler pool; requests
  // beyond them wait for a thread. 0: no limit.
  size_t api_max_handler_threads = 256;
  // When positive, a page of the execution history counts at most this many matching executions
  // for its total and says when more match (EXECUTION_TOTAL_CAP); 0: the exact total.
  size_t execution_total_cap = 0;
  // The address the api listens on, an IP literal ("127.0.0.1", "::1"); empty: every interface.
  std::string api_listen_address;
  // The most connections the api serves at once from one client address, so that one client
  // cannot hold every place. 0: no cap but the server's own 1024.
  size_t api_max_connections_per_client = 256;
  // The fewest characters of a password the api takes when one is set (MIN_PASSWORD_LENGTH): at
  // least 1.
  size_t min_password_length = 8;
  // How long a client may take to send a request's head; the body's limit (60 s without a byte)
  // is apart. Positive.
  absl::Duration api_header_timeout = absl::Seconds(10);
  // The web origins allowed to call the api from a browser (API_CORS_ORIGINS, separated by
  // commas, each trimmed); empty, or one of them "*": every origin.
  std::vector<std::string> api_cors_origins;
  // The IANA zone in which cron expressions that name none are read, by the worker's schedules
  // and the api's preview of them; empty means the process's local zone.
  std::string cron_timezone;
  // The name of this worker in the meta database; empty means host name and process id.
  std::string worker_id;
  // The name of this api instance in the meta database; empty means host name and process id.
  std::string api_id;
  // How often the worker and the api write their heartbeat: at least a second; an instance
  // whose heartbeat is three of these old counts as stopped.
  absl::Duration heartbeat_interval = absl::Seconds(10);
  // Whether the worker's health port and the api's port answer GET /metrics
  // (METRICS_ENABLED=true).
  bool metrics_enabled = false;
  // Whether the api serves the web console under /console/ (CONSOLE_ENABLED=true).
  bool console_enabled = false;

  // One for each setting above whose text was not usable, in the order of the table above.
  std::vector<Warning> warnings;
};

// Applies the `.env` files, then reads every setting. Never fails: problems fall back to defaults
// and are listed in `Config::Warnings`.
Config Load();

// The retention of the EXECUTION_RETENTION setting's text: none for an empty text; an error for a
// text that is not a positive duration.
[[nodiscard]] Result<std::optional<absl::Duration>> ParseRetention(const std::string& text);
// The interval of the HEARTBEAT_INTERVAL setting's text: a duration of at least a second, or an
// error.
[[nodiscard]] Result<absl::Duration> ParseHeartbeatInterval(const std::string& text);

// The three files in order: ".env", ".env.<environment name>" when a name is set, ".env.local".
void LoadEnvFiles();
// The first of APP_ENV, GO_ENV, ENV whose trimmed value is not empty, trimmed; or empty.
std::string CurrentEnvName();
// Sets each KEY=value of one file that the environment lacks; silently does nothing when the
// file cannot be read.
void LoadEnvFile(std::string_view name);
// The variable's value, or `fallback` when it is unset or empty.
std::string Getenv(const char* key, std::string_view fallback);
// The variable as a decimal integer, or `fallback` when it is unset, empty or not a number.
int64_t GetenvInt(const char* key, int64_t fallback);
// "true", "yes", "on" or "1" in any letter case are true; "false", "no", "off" or "0" false;
// anything else (or nothing) is `fallback`.
bool GetenvBool(const char* key, bool fallback);

// Removes white space (ASCII and Unicode spaces) at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace sc::config
