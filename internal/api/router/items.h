// The answer records of the admin API, the mappings from stored records, and their JSON form.
//
// Members are written in the order they are declared (a stored record's answer, `RecordItem`, in
// the record's own order); members marked "omitted when empty" are left out while empty. Plain
// values and functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/api/router/conventions.h"
#include "internal/jobdef/param_spec.h"
#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/global_config.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/system_config.h"
#include "pkg/json/json.h"

namespace sc::router {

struct HandlerItem {
  std::string key;
  std::string name;
  std::string description;
  std::vector<jobdef::ParamSpec> params;  // what the form of its jobs' parameters offers
};

struct ExecutionItem {
  std::string id;
  std::string job_name;
  std::string trigger_type;
  std::string schedule_type;  // omitted when empty
  std::string status;
  std::string started_at;   // omitted when empty
  std::string finished_at;  // omitted when empty
  std::string result_summary;
  std::optional<int64_t> duration_ms;   // omitted while the run has not finished
  std::string error_message;            // cut to kListedErrorChars; omitted when empty
  int64_t attempt = 0;                  // omitted on first attempts (0 or 1)
  std::string first_attempt_id;         // omitted when empty
  std::vector<std::string> unreadable;  // omitted when empty
};

// The most characters of an error a list shows; the run's page has all of it.
inline constexpr size_t kListedErrorChars = 200;

struct ExecutionDetailItem {
  std::string id;
  std::string job_config_id;
  std::string trigger_type;
  std::string schedule_type;  // omitted when empty
  std::string status;
  std::string params_snapshot;
  std::string started_at;   // omitted when empty
  std::string finished_at;  // omitted when empty
  int64_t duration_ms = 0;
  std::string result_summary;
  std::string error_message;
  std::string log_text;
  std::string log_file;          // omitted when empty
  int64_t attempt = 0;           // omitted on first attempts (0 or 1)
  std::string first_attempt_id;  // omitted when empty
  std::string progress;          // a JSON object; omitted when empty
  std::string result;            // a JSON object; omitted when empty
  std::string created_at;
  std::string stop_requested_at;        // omitted when empty
  std::string stop_requested_by;        // omitted when empty
  std::vector<std::string> unreadable;  // omitted when empty
};

struct RunJobResponse {
  std::string execution_id;
  std::string status;
  std::string result_summary;
  std::string error_message;
};

// The answer to a stop: the run's status with the request that stands, or (a run whose runner
// is gone, marked at once) its error.
struct StopExecutionResponse {
  std::string execution_id;
  std::string status;
  std::string stop_requested_at;  // omitted when empty
  std::string stop_requested_by;  // omitted when empty
  std::string error_message;      // omitted when empty
};

// The answer to a run that goes on after it: the id of its record.
struct RunJobAcceptedResponse {
  std::string execution_id;
};

struct DashboardOverviewResponse {
  int64_t job_total = 0;
  int64_t enabled_job_total = 0;
  int64_t execution_today = 0;
  int64_t failed_today = 0;
  std::string last_execution_at;  // omitted when empty
  int64_t failed_job_total = 0;
  int64_t admin_user_total = 0;
  int64_t system_config_total = 0;
  std::vector<ExecutionItem> recent_executions;
};

// A stored record as its answer writes it, straight from the record: its members in the
// record's own order, the password hash never, the times in the request's form. Jobs leave out
// their creation and update times and, while absent, their last and next run times; every other
// member is always present. `updated` says that the request has just stamped the update time.
template <typename Record>
struct RecordItem {
  Record record;
  TimeForm form;
  TimeOrigin updated = TimeOrigin::kStored;

  // The record's times as the answer writes them.
  std::string createdAt() const requires requires(const Record& r) { r.created_at; }
  { return FormatRequiredTime(record.created_at, form, form.OriginOf(record.id)); }
  std::string updatedAt() const requires requires(const Record& r) { r.updated_at; }
  { return FormatRequiredTime(record.updated_at, form, form.OriginOf(record.id, updated)); }
  std::string lastRunAt() const requires requires(const Record& r) { r.last_run_at; }
  { return FormatTime(record.last_run_at, form, form.OriginOf(record.id)); }
  std::string nextRunAt() const requires requires(const Record& r) { r.next_run_at; }
  { return FormatTime(record.next_run_at, form, form.OriginOf(record.id)); }
};

using JobItem = RecordItem<model::JobConfig>;
using ProfileItem = RecordItem<model::AdminProfile>;
using AdminUserItem = RecordItem<model::AdminUser>;
using SystemConfigItem = RecordItem<model::SystemConfig>;
using GlobalConfigItem = RecordItem<model::GlobalConfig>;

// The global config's answer: the record, and whether the api and workers apply its run limits
// (APPLY_GLOBAL_CONFIG) or only store it.
struct GlobalConfigAnswer {
  GlobalConfigItem item;
  bool applied = false;
};

// A login's answer: the account's record followed by the bearer token for the other routes and
// its expiry.
template <typename Item>
struct LoginResponse {
  Item account;
  std::string token;
  std::string expires_at;
};

// The answers write every time of a record created during the request (`form.OriginOf` its
// id) with the local offset, every other time as stored; `updated` says that the request has
// just stamped the record's update time.
JobItem ToJobItem(const model::JobConfig& job, const TimeForm& form);
// `scheduleType` is left empty: the caller fills it in from the job record when there is one.
// A running run's duration is the time since its start as of `now`, when given.
ExecutionDetailItem ToExecutionDetailItem(const model::JobExecution& exec, const TimeForm& form,
                                          std::optional<absl::Time> now = std::nullopt);
// An execution as the lists show it; `scheduleType` is the job's present schedule type or empty.
ExecutionItem ToExecutionItem(const model::JobExecution& exec, const JobNameMap& job_name_map,
                              const std::string& schedule_type, const TimeForm& form);

ProfileItem ToProfileItem(const model::AdminProfile& profile, const TimeForm& form,
                          TimeOrigin updated = TimeOrigin::kStored);
AdminUserItem ToAdminUserItem(const model::AdminUser& user, const TimeForm& form,
                              TimeOrigin updated = TimeOrigin::kStored);
SystemConfigItem ToSystemConfigItem(const model::SystemConfig& config, const TimeForm& form,
                                    TimeOrigin updated = TimeOrigin::kStored);
GlobalConfigItem ToGlobalConfigItem(const model::GlobalConfig& config, const TimeForm& form,
                                    TimeOrigin updated = TimeOrigin::kStored);

void WriteJSON(json::Writer& w, const HandlerItem& v);
void WriteJSON(json::Writer& w, const JobItem& v);
void WriteJSON(json::Writer& w, const ExecutionItem& v);
void WriteJSON(json::Writer& w, const ExecutionDetailItem& v);
void WriteJSON(json::Writer& w, const RunJobResponse& v);
void WriteJSON(json::Writer& w, const RunJobAcceptedResponse& v);
void WriteJSON(json::Writer& w, const StopExecutionResponse& v);
void WriteJSON(json::Writer& w, const DashboardOverviewResponse& v);
void WriteJSON(json::Writer& w, const ProfileItem& v);
void WriteJSON(json::Writer& w, const AdminUserItem& v);
void WriteJSON(json::Writer& w, const SystemConfigItem& v);
void WriteJSON(json::Writer& w, const GlobalConfigItem& v);
void WriteJSON(json::Writer& w, const GlobalConfigAnswer& v);
// The account's members, then `token` and `expiresAt`, in one object.
void WriteJSON(json::Writer& w, const LoginResponse<ProfileItem>& v);
void WriteJSON(json::Writer& w, const LoginResponse<AdminUserItem>& v);

// One record as a JSON text.
template <typename T>
std::string ToJSON(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.text();
}

// The list envelope {"list":[...],"total":n}; an empty list is an empty array.
template <typename T>
std::string ListJSON(const std::vector<T>& items) {
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const T& item : items) WriteJSON(w, item);
  w.EndArray().Key("total").Int(static_cast<int64_t>(items.size())).EndObject();
  return w.text();
}

// {"list":[...]} without a total, as the handler list answers.
std::string HandlerListJSON(const std::vector<HandlerItem>& items);

}  // namespace sc::router
