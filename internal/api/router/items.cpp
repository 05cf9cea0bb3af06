#include "internal/api/router/items.h"

#include "internal/jobdef/secrets.h"

namespace sc::router {

namespace {

// Writes `key` with `value` unless the value is empty.
void writeOmitEmpty(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

jobItem toJobItem(const model::JobConfig& job, const TimeForm& form) {
  jobItem item;
  item.id = objectIDToString(job.ID);
  item.name = job.Name;
  item.handlerKey = job.HandlerKey;
  item.enabled = job.Enabled;
  item.scheduleType = job.ScheduleType;
  item.scheduleValue = job.ScheduleValue;
  item.defaultParams = jobdef::MaskSecrets(job.DefaultParams);
  item.lastStatus = job.LastStatus;
  const TimeOrigin origin = form.OriginOf(job.ID);
  item.lastRunAt = formatTime(job.LastRunAt, form, origin);
  item.nextRunAt = formatTime(job.NextRunAt, form, origin);
  return item;
}

executionDetailItem toExecutionDetailItem(const model::JobExecution& exec, const TimeForm& form) {
  executionDetailItem item;
  item.id = objectIDToString(exec.ID);
  item.jobConfigId = objectIDToString(exec.JobConfigID);
  item.triggerType = exec.TriggerType;
  item.status = exec.Status;
  // Records written before masking existed may still hold keys in the clear.
  item.paramsSnapshot = jobdef::MaskSecrets(exec.ParamsSnapshot);
  const TimeOrigin origin = form.OriginOf(exec.ID);
  item.startedAt = formatTime(exec.StartedAt, form, origin);
  item.finishedAt = formatTime(exec.FinishedAt, form, origin);
  item.durationMs = exec.DurationMs;
  item.resultSummary = exec.ResultSummary;
  item.errorMessage = exec.ErrorMessage;
  item.logText = exec.LogText;
  item.logFile = exec.LogFile;
  item.createdAt = formatRequiredTime(exec.CreatedAt, form, origin);
  return item;
}

executionItem toExecutionItem(const model::JobExecution& exec, const JobNameMap& jobNameMap,
                              const std::string& scheduleType, const TimeForm& form) {
  executionItem item;
  item.id = objectIDToString(exec.ID);
  item.jobName = jobDisplayName(jobNameMap, exec.JobConfigID);
  item.triggerType = exec.TriggerType;
  item.scheduleType = scheduleType;
  item.status = exec.Status;
  const TimeOrigin origin = form.OriginOf(exec.ID);
  item.startedAt = formatTime(exec.StartedAt, form, origin);
  item.finishedAt = formatTime(exec.FinishedAt, form, origin);
  item.resultSummary = exec.ResultSummary;
  return item;
}

profileItem toProfileItem(const model::AdminProfile& profile, const TimeForm& form,
                          TimeOrigin updated) {
  profileItem item;
  item.id = objectIDToString(profile.ID);
  item.account = profile.Account;
  item.nickname = profile.Nickname;
  item.avatar = profile.Avatar;
  item.remark = profile.Remark;
  item.createdAt = formatRequiredTime(profile.CreatedAt, form, form.OriginOf(profile.ID));
  item.updatedAt = formatRequiredTime(profile.UpdatedAt, form, form.OriginOf(profile.ID, updated));
  return item;
}

adminUserItem toAdminUserItem(const model::AdminUser& user, const TimeForm& form,
                              TimeOrigin updated) {
  adminUserItem item;
  item.id = objectIDToString(user.ID);
  item.account = user.Account;
  item.nickname = user.Nickname;
  item.status = user.Status;
  item.role = user.Role;
  item.remark = user.Remark;
  item.createdAt = formatRequiredTime(user.CreatedAt, form, form.OriginOf(user.ID));
  item.updatedAt = formatRequiredTime(user.UpdatedAt, form, form.OriginOf(user.ID, updated));
  return item;
}

systemConfigItem toSystemConfigItem(const model::SystemConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  systemConfigItem item;
  item.id = objectIDToString(config.ID);
  item.key = config.Key;
  item.title = config.Title;
  item.value = config.Value;
  item.valueType = config.ValueType;
  item.description = config.Description;
  item.enabled = config.Enabled;
  item.createdAt = formatRequiredTime(config.CreatedAt, form, form.OriginOf(config.ID));
  item.updatedAt = formatRequiredTime(config.UpdatedAt, form, form.OriginOf(config.ID, updated));
  return item;
}

globalConfigItem toGlobalConfigItem(const model::GlobalConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  globalConfigItem item;
  item.config = config.Config;
  item.updatedBy = config.UpdatedBy;
  item.updatedAt = formatRequiredTime(config.UpdatedAt, form, form.OriginOf(config.ID, updated));
  return item;
}

// Each member on a line of its own: key and value together read as the record.
// clang-format off
void writeJSON(json::Writer& w, const handlerItem& v) {
  w.BeginObject()
      .Key("key").String(v.key)
      .Key("name").String(v.name)
      .Key("description").String(v.description)
      .EndObject();
}

void writeJSON(json::Writer& w, const jobItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("name").String(v.name)
      .Key("handlerKey").String(v.handlerKey)
      .Key("enabled").Bool(v.enabled)
      .Key("scheduleType").String(v.scheduleType)
      .Key("scheduleValue").String(v.scheduleValue)
      .Key("defaultParams").String(v.defaultParams)
      .Key("lastStatus").String(v.lastStatus);
  writeOmitEmpty(w, "lastRunAt", v.lastRunAt);
  writeOmitEmpty(w, "nextRunAt", v.nextRunAt);
  w.EndObject();
}

void writeJSON(json::Writer& w, const executionItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("jobName").String(v.jobName)
      .Key("triggerType").String(v.triggerType);
  writeOmitEmpty(w, "scheduleType", v.scheduleType);
  w.Key("status").String(v.status);
  writeOmitEmpty(w, "startedAt", v.startedAt);
  writeOmitEmpty(w, "finishedAt", v.finishedAt);
  w.Key("resultSummary").String(v.resultSummary).EndObject();
}

void writeJSON(json::Writer& w, const executionDetailItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("jobConfigId").String(v.jobConfigId)
      .Key("triggerType").String(v.triggerType);
  writeOmitEmpty(w, "scheduleType", v.scheduleType);
  w.Key("status").String(v.status).Key("paramsSnapshot").String(v.paramsSnapshot);
  writeOmitEmpty(w, "startedAt", v.startedAt);
  writeOmitEmpty(w, "finishedAt", v.finishedAt);
  w.Key("durationMs").Int(v.durationMs)
      .Key("resultSummary").String(v.resultSummary)
      .Key("errorMessage").String(v.errorMessage)
      .Key("logText").String(v.logText);
  writeOmitEmpty(w, "logFile", v.logFile);
  w.Key("createdAt").String(v.createdAt).EndObject();
}

void writeJSON(json::Writer& w, const runJobResponse& v) {
  w.BeginObject()
      .Key("executionID").String(v.executionID)
      .Key("status").String(v.status)
      .Key("resultSummary").String(v.resultSummary)
      .Key("errorMessage").String(v.errorMessage)
      .EndObject();
}

void writeJSON(json::Writer& w, const dashboardOverviewResponse& v) {
  w.BeginObject()
      .Key("jobTotal").Int(v.jobTotal)
      .Key("enabledJobTotal").Int(v.enabledJobTotal)
      .Key("executionToday").Int(v.executionToday)
      .Key("failedToday").Int(v.failedToday);
  writeOmitEmpty(w, "lastExecutionAt", v.lastExecutionAt);
  w.Key("failedJobTotal").Int(v.failedJobTotal)
      .Key("adminUserTotal").Int(v.adminUserTotal)
      .Key("systemConfigTotal").Int(v.systemConfigTotal)
      .Key("recentExecutions").BeginArray();
  for (const executionItem& item : v.recentExecutions) writeJSON(w, item);
  w.EndArray().EndObject();
}

namespace {

void writeMembers(json::Writer& w, const profileItem& v) {
  w.Key("id").String(v.id)
      .Key("account").String(v.account)
      .Key("nickname").String(v.nickname)
      .Key("avatar").String(v.avatar)
      .Key("remark").String(v.remark)
      .Key("createdAt").String(v.createdAt)
      .Key("updatedAt").String(v.updatedAt);
}

void writeMembers(json::Writer& w, const adminUserItem& v) {
  w.Key("id").String(v.id)
      .Key("account").String(v.account)
      .Key("nickname").String(v.nickname)
      .Key("status").String(v.status)
      .Key("role").String(v.role)
      .Key("remark").String(v.remark)
      .Key("createdAt").String(v.createdAt)
      .Key("updatedAt").String(v.updatedAt);
}

template <typename Item>
void writeLogin(json::Writer& w, const loginResponse<Item>& v) {
  w.BeginObject();
  writeMembers(w, v.account);
  w.Key("token").String(v.token).Key("expiresAt").String(v.expiresAt).EndObject();
}

}  // namespace

void writeJSON(json::Writer& w, const profileItem& v) {
  w.BeginObject();
  writeMembers(w, v);
  w.EndObject();
}

void writeJSON(json::Writer& w, const adminUserItem& v) {
  w.BeginObject();
  writeMembers(w, v);
  w.EndObject();
}

void writeJSON(json::Writer& w, const systemConfigItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("key").String(v.key)
      .Key("title").String(v.title)
      .Key("value").String(v.value)
      .Key("valueType").String(v.valueType)
      .Key("description").String(v.description)
      .Key("enabled").Bool(v.enabled)
      .Key("createdAt").String(v.createdAt)
      .Key("updatedAt").String(v.updatedAt)
      .EndObject();
}

void writeJSON(json::Writer& w, const globalConfigItem& v) {
  w.BeginObject()
      .Key("config").String(v.config)
      .Key("updatedBy").String(v.updatedBy)
      .Key("updatedAt").String(v.updatedAt)
      .EndObject();
}

void writeJSON(json::Writer& w, const loginResponse<profileItem>& v) { writeLogin(w, v); }
void writeJSON(json::Writer& w, const loginResponse<adminUserItem>& v) { writeLogin(w, v); }

std::string handlerListJSON(const std::vector<handlerItem>& items) {
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const handlerItem& item : items) writeJSON(w, item);
  w.EndArray().EndObject();
  return w.text();
}

// clang-format on

}  // namespace sc::router
