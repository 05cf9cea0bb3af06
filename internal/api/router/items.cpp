#include "internal/api/router/items.h"

#include "internal/jobdef/secrets.h"

namespace sc::router {

namespace {

// Writes `key` with `value` unless the value is empty.
void writeOmitEmpty(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

jobItem toJobItem(const model::JobConfig& job, const TimeForm& form) { return {job, form}; }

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
  return {profile, form, updated};
}

adminUserItem toAdminUserItem(const model::AdminUser& user, const TimeForm& form,
                              TimeOrigin updated) {
  return {user, form, updated};
}

systemConfigItem toSystemConfigItem(const model::SystemConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  return {config, form, updated};
}

globalConfigItem toGlobalConfigItem(const model::GlobalConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  return {config, form, updated};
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
  const model::JobConfig& job = v.record;
  w.BeginObject()
      .Key("id").String(objectIDToString(job.ID))
      .Key("name").String(job.Name)
      .Key("handlerKey").String(job.HandlerKey)
      .Key("enabled").Bool(job.Enabled)
      .Key("scheduleType").String(job.ScheduleType)
      .Key("scheduleValue").String(job.ScheduleValue)
      .Key("defaultParams").String(jobdef::MaskSecrets(job.DefaultParams))
      .Key("lastStatus").String(job.LastStatus);
  writeOmitEmpty(w, "lastRunAt", v.lastRunAt());
  writeOmitEmpty(w, "nextRunAt", v.nextRunAt());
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
  const model::AdminProfile& p = v.record;
  w.Key("id").String(objectIDToString(p.ID))
      .Key("account").String(p.Account)
      .Key("nickname").String(p.Nickname)
      .Key("avatar").String(p.Avatar)
      .Key("remark").String(p.Remark)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt());
}

void writeMembers(json::Writer& w, const adminUserItem& v) {
  const model::AdminUser& u = v.record;
  w.Key("id").String(objectIDToString(u.ID))
      .Key("account").String(u.Account)
      .Key("nickname").String(u.Nickname)
      .Key("status").String(u.Status)
      .Key("role").String(u.Role)
      .Key("remark").String(u.Remark)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt());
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
  const model::SystemConfig& c = v.record;
  w.BeginObject()
      .Key("id").String(objectIDToString(c.ID))
      .Key("key").String(c.Key)
      .Key("title").String(c.Title)
      .Key("value").String(c.Value)
      .Key("valueType").String(c.ValueType)
      .Key("description").String(c.Description)
      .Key("enabled").Bool(c.Enabled)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt())
      .EndObject();
}

void writeJSON(json::Writer& w, const globalConfigItem& v) {
  w.BeginObject()
      .Key("config").String(v.record.Config)
      .Key("updatedBy").String(v.record.UpdatedBy)
      .Key("updatedAt").String(v.updatedAt())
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
