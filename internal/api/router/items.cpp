#include "internal/api/router/items.h"

#include "internal/jobdef/secrets.h"

namespace sc::router {

namespace {

// Writes `key` with `value` unless the value is empty.
void WriteOmitEmpty(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

JobItem ToJobItem(const model::JobConfig& job, const TimeForm& form) { return {job, form}; }

ExecutionDetailItem ToExecutionDetailItem(const model::JobExecution& exec, const TimeForm& form) {
  ExecutionDetailItem item;
  item.id = ObjectIDToString(exec.ID);
  item.jobConfigId = ObjectIDToString(exec.JobConfigID);
  item.triggerType = exec.TriggerType;
  item.status = exec.Status;
  // Records written before masking existed may still hold keys in the clear.
  item.paramsSnapshot = jobdef::MaskSecrets(exec.ParamsSnapshot);
  const TimeOrigin origin = form.OriginOf(exec.ID);
  item.startedAt = FormatTime(exec.StartedAt, form, origin);
  item.finishedAt = FormatTime(exec.FinishedAt, form, origin);
  item.durationMs = exec.DurationMs;
  item.resultSummary = exec.ResultSummary;
  item.errorMessage = exec.ErrorMessage;
  item.logText = exec.LogText;
  item.logFile = exec.LogFile;
  item.createdAt = FormatRequiredTime(exec.CreatedAt, form, origin);
  return item;
}

ExecutionItem ToExecutionItem(const model::JobExecution& exec, const JobNameMap& job_name_map,
                              const std::string& schedule_type, const TimeForm& form) {
  ExecutionItem item;
  item.id = ObjectIDToString(exec.ID);
  item.jobName = JobDisplayName(job_name_map, exec.JobConfigID);
  item.triggerType = exec.TriggerType;
  item.scheduleType = schedule_type;
  item.status = exec.Status;
  const TimeOrigin origin = form.OriginOf(exec.ID);
  item.startedAt = FormatTime(exec.StartedAt, form, origin);
  item.finishedAt = FormatTime(exec.FinishedAt, form, origin);
  item.resultSummary = exec.ResultSummary;
  return item;
}

ProfileItem ToProfileItem(const model::AdminProfile& profile, const TimeForm& form,
                          TimeOrigin updated) {
  return {profile, form, updated};
}

AdminUserItem ToAdminUserItem(const model::AdminUser& user, const TimeForm& form,
                              TimeOrigin updated) {
  return {user, form, updated};
}

SystemConfigItem ToSystemConfigItem(const model::SystemConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  return {config, form, updated};
}

GlobalConfigItem ToGlobalConfigItem(const model::GlobalConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  return {config, form, updated};
}

// Each member on a line of its own: key and value together read as the record.
// clang-format off
void WriteJSON(json::Writer& w, const HandlerItem& v) {
  w.BeginObject()
      .Key("key").String(v.key)
      .Key("name").String(v.name)
      .Key("description").String(v.description)
      .EndObject();
}

void WriteJSON(json::Writer& w, const JobItem& v) {
  const model::JobConfig& job = v.record;
  w.BeginObject()
      .Key("id").String(ObjectIDToString(job.ID))
      .Key("name").String(job.Name)
      .Key("handlerKey").String(job.HandlerKey)
      .Key("enabled").Bool(job.Enabled)
      .Key("scheduleType").String(job.ScheduleType)
      .Key("scheduleValue").String(job.ScheduleValue)
      .Key("defaultParams").String(jobdef::MaskSecrets(job.DefaultParams))
      .Key("lastStatus").String(job.LastStatus);
  WriteOmitEmpty(w, "timeout", job.Timeout);
  WriteOmitEmpty(w, "lastRunAt", v.lastRunAt());
  WriteOmitEmpty(w, "nextRunAt", v.nextRunAt());
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ExecutionItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("jobName").String(v.jobName)
      .Key("triggerType").String(v.triggerType);
  WriteOmitEmpty(w, "scheduleType", v.scheduleType);
  w.Key("status").String(v.status);
  WriteOmitEmpty(w, "startedAt", v.startedAt);
  WriteOmitEmpty(w, "finishedAt", v.finishedAt);
  w.Key("resultSummary").String(v.resultSummary).EndObject();
}

void WriteJSON(json::Writer& w, const ExecutionDetailItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("jobConfigId").String(v.jobConfigId)
      .Key("triggerType").String(v.triggerType);
  WriteOmitEmpty(w, "scheduleType", v.scheduleType);
  w.Key("status").String(v.status).Key("paramsSnapshot").String(v.paramsSnapshot);
  WriteOmitEmpty(w, "startedAt", v.startedAt);
  WriteOmitEmpty(w, "finishedAt", v.finishedAt);
  w.Key("durationMs").Int(v.durationMs)
      .Key("resultSummary").String(v.resultSummary)
      .Key("errorMessage").String(v.errorMessage)
      .Key("logText").String(v.logText);
  WriteOmitEmpty(w, "logFile", v.logFile);
  w.Key("createdAt").String(v.createdAt).EndObject();
}

void WriteJSON(json::Writer& w, const RunJobResponse& v) {
  w.BeginObject()
      .Key("executionID").String(v.executionID)
      .Key("status").String(v.status)
      .Key("resultSummary").String(v.resultSummary)
      .Key("errorMessage").String(v.errorMessage)
      .EndObject();
}

void WriteJSON(json::Writer& w, const RunJobAcceptedResponse& v) {
  w.BeginObject().Key("executionID").String(v.executionID).EndObject();
}

void WriteJSON(json::Writer& w, const DashboardOverviewResponse& v) {
  w.BeginObject()
      .Key("jobTotal").Int(v.jobTotal)
      .Key("enabledJobTotal").Int(v.enabledJobTotal)
      .Key("executionToday").Int(v.executionToday)
      .Key("failedToday").Int(v.failedToday);
  WriteOmitEmpty(w, "lastExecutionAt", v.lastExecutionAt);
  w.Key("failedJobTotal").Int(v.failedJobTotal)
      .Key("adminUserTotal").Int(v.adminUserTotal)
      .Key("systemConfigTotal").Int(v.systemConfigTotal)
      .Key("recentExecutions").BeginArray();
  for (const ExecutionItem& item : v.recentExecutions) WriteJSON(w, item);
  w.EndArray().EndObject();
}

namespace {

void WriteMembers(json::Writer& w, const ProfileItem& v) {
  const model::AdminProfile& p = v.record;
  w.Key("id").String(ObjectIDToString(p.ID))
      .Key("account").String(p.Account)
      .Key("nickname").String(p.Nickname)
      .Key("avatar").String(p.Avatar)
      .Key("remark").String(p.Remark)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt());
}

void WriteMembers(json::Writer& w, const AdminUserItem& v) {
  const model::AdminUser& u = v.record;
  w.Key("id").String(ObjectIDToString(u.ID))
      .Key("account").String(u.Account)
      .Key("nickname").String(u.Nickname)
      .Key("status").String(u.Status)
      .Key("role").String(u.Role)
      .Key("remark").String(u.Remark)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt());
}

template <typename Item>
void WriteLogin(json::Writer& w, const LoginResponse<Item>& v) {
  w.BeginObject();
  WriteMembers(w, v.account);
  w.Key("token").String(v.token).Key("expiresAt").String(v.expiresAt).EndObject();
}

}  // namespace

void WriteJSON(json::Writer& w, const ProfileItem& v) {
  w.BeginObject();
  WriteMembers(w, v);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AdminUserItem& v) {
  w.BeginObject();
  WriteMembers(w, v);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SystemConfigItem& v) {
  const model::SystemConfig& c = v.record;
  w.BeginObject()
      .Key("id").String(ObjectIDToString(c.ID))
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

void WriteJSON(json::Writer& w, const GlobalConfigItem& v) {
  w.BeginObject()
      .Key("config").String(v.record.Config)
      .Key("updatedBy").String(v.record.UpdatedBy)
      .Key("updatedAt").String(v.updatedAt())
      .EndObject();
}

void WriteJSON(json::Writer& w, const LoginResponse<ProfileItem>& v) { WriteLogin(w, v); }
void WriteJSON(json::Writer& w, const LoginResponse<AdminUserItem>& v) { WriteLogin(w, v); }

std::string HandlerListJSON(const std::vector<HandlerItem>& items) {
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const HandlerItem& item : items) WriteJSON(w, item);
  w.EndArray().EndObject();
  return w.text();
}

// clang-format on

}  // namespace sc::router
