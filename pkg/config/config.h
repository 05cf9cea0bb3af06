// Settings of every program, read once at start from the process environment, which up to three
// `.env` files in the working directory may complete first.
//
// `Load` changes the process environment and must run before any other thread exists. The
// returned `Config` is a plain value, copied into every component that needs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sc::config {

// The password of the default admin records when DEFAULT_ADMIN_PASSWORD is not set. Anyone who
// reads this source knows it: the api warns at start while it is in force.
inline constexpr std::string_view kBuiltinAdminPassword = "koala907";

struct Config {
  int64_t HTTPPort = 10090;
  int64_t WorkerHTTPPort = 10091;
  std::string MongoHost = "127.0.0.1";
  int64_t MongoPort = 27017;
  std::string MongoUsername;
  std::string MongoPassword;
  std::string MongoAuthSource = "admin";
  std::string BusinessMongoDatabase = "im_business";
  std::string SchedulerMongoDatabase = "scheduler_center";
  std::string RedisAddr;
  std::string RedisUsername;
  std::string RedisPassword;
  std::string DefaultAdminPassword = std::string(kBuiltinAdminPassword);
  // Secret that signs admin API tokens; when empty the API makes a random one per process.
  std::string AdminTokenSecret;
  // Lifetime of an admin API token as a duration text ("12h", "30m").
  std::string AdminTokenTTL = "12h";
  // Age (a duration text such as "720h") past which the worker deletes execution records and
  // their full log files; empty keeps every record.
  std::string ExecutionRetention;
  // Whether `api` and `worker` create, at start, the indexes our jobs' queries need in the
  // business database (CREATE_BUSINESS_INDEXES=true); that database is the messaging service's,
  // so nothing is created there unasked.
  bool CreateBusinessIndexes = false;
  // How often the worker reads the changes of `job_configs` and applies them to its schedule
  // (a duration text such as "15s"); empty reads the jobs once, at start.
  std::string WorkerReloadInterval;
  // Whether several workers share the meta database, each due run going to one of them
  // (WORKER_CLUSTER=true).
  bool WorkerCluster = false;
  // The most scheduled runs at once; due runs beyond them wait. 0: no limit.
  int64_t WorkerMaxConcurrentRuns = 256;
  // The most api requests handled at once, each on a thread of the api's handler pool; requests
  // beyond them wait for a thread. 0: no limit.
  int64_t ApiMaxHandlerThreads = 256;
  // The IANA zone in which cron expressions that name none are read, by the worker's schedules
  // and the api's preview of them; empty means the process's local zone.
  std::string CronTimezone;
  // The name of this worker in the meta database; empty means host name and process id.
  std::string WorkerID;
  // The name of this api instance in the meta database; empty means host name and process id.
  std::string ApiID;
  // How often the worker and the api write their heartbeat (a duration text); an instance
  // whose heartbeat is three of these old counts as stopped.
  std::string HeartbeatInterval = "10s";
  // Whether the worker's health port and the api's port answer GET /metrics
  // (METRICS_ENABLED=true).
  bool MetricsEnabled = false;
  // Whether the api serves the web console under /console/ (CONSOLE_ENABLED=true).
  bool ConsoleEnabled = false;

  // "mongodb://user:password@host:port/?authSource=source" with the values inserted unchanged.
  std::string MongoURI() const;
};

// Applies the `.env` files, then reads every setting. Never fails: problems fall back to defaults.
Config Load();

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
