// The answer records of the admin API, the mappings from stored records, and their JSON form.
//
// Members are written in the order they are declared (a stored record's answer, `recordItem`, in
// the record's own order); members marked "omitted when empty" are left out while empty. Plain
// values and functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/api/router/conventions.h"
#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/global_config.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/system_config.h"
#include "pkg/json/json.h"

namespace sc::router {

struct handlerItem {
  std::string key;
  std::string name;
  std::string description;
};

struct executionItem {
  std::string id;
  std::string jobName;
  std::string triggerType;
  std::string scheduleType;  // omitted when empty
  std::string status;
  std::string startedAt;   // omitted when empty
  std::string finishedAt;  // omitted when empty
  std::string resultSummary;
};

struct executionDetailItem {
  std::string id;
  std::string jobConfigId;
  std::string triggerType;
  std::string scheduleType;  // omitted when empty
  std::string status;
  std::string paramsSnapshot;
  std::string startedAt;   // omitted when empty
  std::string finishedAt;  // omitted when empty
  int64_t durationMs = 0;
  std::string resultSummary;
  std::string errorMessage;
  std::string logText;
  std::string logFile;  // omitted when empty
  std::string createdAt;
};

struct runJobResponse {
  std::string executionID;
  std::string status;
  std::string resultSummary;
  std::string errorMessage;
};

struct dashboardOverviewResponse {
  int64_t jobTotal = 0;
  int64_t enabledJobTotal = 0;
  int64_t executionToday = 0;
  int64_t failedToday = 0;
  std::string lastExecutionAt;  // omitted when empty
  int64_t failedJobTotal = 0;
  int64_t adminUserTotal = 0;
  int64_t systemConfigTotal = 0;
  std::vector<executionItem> recentExecutions;
};

// A stored record as its answer writes it, straight from the record: its members in the
// record's own order, the password hash never, the times in the request's form. Jobs leave out
// their creation and update times and, while absent, their last and next run times; every other
// member is always present. `updated` says that the request has just stamped the update time.
template <typename Record>
struct recordItem {
  Record record;
  TimeForm form;
  TimeOrigin updated = TimeOrigin::kStored;

  // The record's times as the answer writes them.
  std::string createdAt() const requires requires(const Record& r) { r.CreatedAt; }
  { return formatRequiredTime(record.CreatedAt, form, form.OriginOf(record.ID)); }
  std::string updatedAt() const requires requires(const Record& r) { r.UpdatedAt; }
  { return formatRequiredTime(record.UpdatedAt, form, form.OriginOf(record.ID, updated)); }
  std::string lastRunAt() const requires requires(const Record& r) { r.LastRunAt; }
  { return formatTime(record.LastRunAt, form, form.OriginOf(record.ID)); }
  std::string nextRunAt() const requires requires(const Record& r) { r.NextRunAt; }
  { return formatTime(record.NextRunAt, form, form.OriginOf(record.ID)); }
};

using jobItem = recordItem<model::JobConfig>;
using profileItem = recordItem<model::AdminProfile>;
using adminUserItem = recordItem<model::AdminUser>;
using systemConfigItem = recordItem<model::SystemConfig>;
using globalConfigItem = recordItem<model::GlobalConfig>;

// A login's answer: the account's record followed by the bearer token for the other routes and
// its expiry.
template <typename Item>
struct loginResponse {
  Item account;
  std::string token;
  std::string expiresAt;
};

// The answers write every time of a record created during the request (`form.OriginOf` its
// id) with the local offset, every other time as stored; `updated` says that the request has
// just stamped the record's update time.
jobItem toJobItem(const model::JobConfig& job, const TimeForm& form);
// `scheduleType` is left empty: the caller fills it in from the job record when there is one.
executionDetailItem toExecutionDetailItem(const model::JobExecution& exec, const TimeForm& form);
// An execution as the lists show it; `scheduleType` is the job's present schedule type or empty.
executionItem toExecutionItem(const model::JobExecution& exec, const JobNameMap& jobNameMap,
                              const std::string& scheduleType, const TimeForm& form);

profileItem toProfileItem(const model::AdminProfile& profile, const TimeForm& form,
                          TimeOrigin updated = TimeOrigin::kStored);
adminUserItem toAdminUserItem(const model::AdminUser& user, const TimeForm& form,
                              TimeOrigin updated = TimeOrigin::kStored);
systemConfigItem toSystemConfigItem(const model::SystemConfig& config, const TimeForm& form,
                                    TimeOrigin updated = TimeOrigin::kStored);
globalConfigItem toGlobalConfigItem(const model::GlobalConfig& config, const TimeForm& form,
                                    TimeOrigin updated = TimeOrigin::kStored);

void writeJSON(json::Writer& w, const handlerItem& v);
void writeJSON(json::Writer& w, const jobItem& v);
void writeJSON(json::Writer& w, const executionItem& v);
void writeJSON(json::Writer& w, const executionDetailItem& v);
void writeJSON(json::Writer& w, const runJobResponse& v);
void writeJSON(json::Writer& w, const dashboardOverviewResponse& v);
void writeJSON(json::Writer& w, const profileItem& v);
void writeJSON(json::Writer& w, const adminUserItem& v);
void writeJSON(json::Writer& w, const systemConfigItem& v);
void writeJSON(json::Writer& w, const globalConfigItem& v);
// The account's members, then `token` and `expiresAt`, in one object.
void writeJSON(json::Writer& w, const loginResponse<profileItem>& v);
void writeJSON(json::Writer& w, const loginResponse<adminUserItem>& v);

// One record as a JSON text.
template <typename T>
std::string toJSON(const T& v) {
  json::Writer w;
  writeJSON(w, v);
  return w.text();
}

// The list envelope {"list":[...],"total":n}; an empty list is an empty array.
template <typename T>
std::string listJSON(const std::vector<T>& items) {
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const T& item : items) writeJSON(w, item);
  w.EndArray().Key("total").Int(static_cast<int64_t>(items.size())).EndObject();
  return w.text();
}

// {"list":[...]} without a total, as the handler list answers.
std::string handlerListJSON(const std::vector<handlerItem>& items);

}  // namespace sc::router
