/*
 * Turns stored records into the admin API's answers in two steps: a mapping builds an item, and a
 * WriteJSON overload puts that item on a json::Writer. Job, account and settings items keep the
 * whole record and format their times only while being written, whereas execution items are
 * flattened into ready strings by the mapping. Members come out in call order, so the order of
 * statements is part of the answer's form. Parameters are masked on both paths: an execution's in
 * the mapping, a job's in the writer.
 */
#include "internal/api/router/items.h"

#include <algorithm>

#include "internal/jobdef/secrets.h"
#include "internal/store/model/words.h"

namespace sc::router {

namespace {

// Writes `key` with `value` unless the value is empty.
void WriteOmitEmpty(json::Writer& w, std::string_view key, const std::string& value) {
  // Key and value depend on one condition, since a key without its value would break the object.
  if (!value.empty()) w.Key(key).String(value);
}

// The members of a record read around, when there are any: what the answer shows empty.
void WriteUnreadable(json::Writer& w, const std::vector<std::string>& keys) {
  // With nothing skipped the member is absent rather than an empty array, so its presence alone
  // tells a reader that some fields could not be read.
  if (keys.empty()) return;
  w.Key("unreadable").BeginArray();
  for (const std::string& key : keys) w.String(key);
  w.EndArray();
}

// Which attempt of a scheduled run an execution is: left out on first attempts.
void WriteAttempt(json::Writer& w, int64_t attempt, const std::string& first_attempt_id) {
  // Both 0 and 1 count as a first attempt; 2 writes "attempt":2. The first attempt's id is judged
  // on its own and written whenever it is set.
  if (attempt > 1) w.Key("attempt").Int(attempt);
  WriteOmitEmpty(w, "firstAttemptID", first_attempt_id);
}

}  // namespace

// Copies the record as it is. The default parameters are masked only when WriteJSON writes them,
// so code that reads `record` directly gets them unmasked.
JobItem ToJobItem(const model::JobConfig& job, const TimeForm& form) { return {job, form}; }

// Fills the item for a single run's page, with the log, parameters and full error that
// ToExecutionItem leaves out.
ExecutionDetailItem ToExecutionDetailItem(const model::JobExecution& exec, const TimeForm& form,
                                          std::optional<absl::Time> now) {
  ExecutionDetailItem item;
  item.id = ObjectIDToString(exec.id);
  item.job_config_id = ObjectIDToString(exec.job_config_id);
  item.trigger_type = exec.trigger_type;
  item.status = exec.status;
  // Records written before masking existed may still hold keys in the clear.
  item.params_snapshot = jobdef::MaskSecrets(exec.params_snapshot);
  // One origin, derived from the execution's id, serves all its times, so they are written with
  // the same offset.
  const TimeOrigin origin = form.OriginOf(exec.id);
  item.started_at = FormatTime(exec.started_at, form, origin);
  item.finished_at = FormatTime(exec.finished_at, form, origin);
  item.duration_ms = exec.duration_ms;
  // The stored duration stands unless the run is still going. The first two tests also guard the
  // dereferences below, so they must come first.
  if (now && exec.started_at && exec.status == model::Word(model::RunStatus::kRunning)) {
    // A start that lies after `now`, as when two machines' clocks disagree, would give a negative
    // span: a start 200 ms ahead gives -200, which is shown as 0.
    item.duration_ms = std::max<int64_t>(0, absl::ToInt64Milliseconds(*now - *exec.started_at));
  }
  item.result_summary = exec.result_summary;
  item.error_message = exec.error_message;
  item.log_text = exec.log_text;
  item.log_file = exec.log_file;
  item.progress = exec.progress.text;
  item.result = exec.result.text;
  // The creation time is not optional and is written in every answer; the optional times become
  // empty strings when absent, which the writer leaves out.
  item.created_at = FormatRequiredTime(exec.created_at, form, origin);
  item.stop_requested_at = FormatTime(exec.stop_requested_at, form, origin);
  item.stop_requested_by = exec.stop_requested_by;
  item.unreadable = exec.unreadable;
  item.attempt = exec.attempt;
  if (!exec.first_attempt_id.IsZero())
    item.first_attempt_id = ObjectIDToString(exec.first_attempt_id);
  return item;
}

namespace {

// The first `chars` characters of `text` (counted as UTF-8 lead bytes), with "…" when cut.
std::string CutText(const std::string& text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the bits 10xxxxxx. Skipping them means a cut can fall only
    // where a character starts, never inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut waits for the lead byte of character `chars` + 1, so a text of exactly `chars`
    // characters comes back whole. With `chars` 3, "abc" is unchanged and "abcd" becomes "abc…";
    // the ellipsis is added on top of the limit.
    if (seen++ == chars) return text.substr(0, i) + "…";
  }
  return text;
}

}  // namespace

// Builds the short form for lists. The job's name is looked up through the map, and a job missing
// from it is shown by its id.
ExecutionItem ToExecutionItem(const model::JobExecution& exec, const JobNameMap& job_name_map,
                              const std::string& schedule_type, const TimeForm& form) {
  ExecutionItem item;
  item.id = ObjectIDToString(exec.id);
  item.job_name = JobDisplayName(job_name_map, exec.job_config_id);
  item.trigger_type = exec.trigger_type;
  item.schedule_type = schedule_type;
  item.status = exec.status;
  const TimeOrigin origin = form.OriginOf(exec.id);
  item.started_at = FormatTime(exec.started_at, form, origin);
  item.finished_at = FormatTime(exec.finished_at, form, origin);
  item.result_summary = exec.result_summary;
  // The finish time decides, not the status or the number. The field is optional so that a
  // finished run of 0 ms still writes "durationMs":0 while an unfinished one writes nothing.
  if (exec.finished_at) item.duration_ms = exec.duration_ms;
  item.error_message = CutText(exec.error_message, kListedErrorChars);
  item.unreadable = exec.unreadable;
  item.attempt = exec.attempt;
  if (!exec.first_attempt_id.IsZero())
    item.first_attempt_id = ObjectIDToString(exec.first_attempt_id);
  return item;
}

// The copied record still holds the password hash. It stays out of the answer because WriteMembers
// does not name it.
ProfileItem ToProfileItem(const model::AdminProfile& profile, const TimeForm& form,
                          TimeOrigin updated) {
  return {profile, form, updated};
}

// `updated` affects only the update time; the creation time goes by the record's id alone.
AdminUserItem ToAdminUserItem(const model::AdminUser& user, const TimeForm& form,
                              TimeOrigin updated) {
  return {user, form, updated};
}

SystemConfigItem ToSystemConfigItem(const model::SystemConfig& config, const TimeForm& form,
                                    TimeOrigin updated) {
  return {config, form, updated};
}

// The answer shows no id, yet the record must keep it: updatedAt() needs it to find the time's
// origin.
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
      .Key("params");
  // The chain above ends on a key and this call supplies its value, so nothing may be written
  // between them. A handler without parameters gives "params":[].
  jobdef::WriteParamSpecs(w, v.params);
  w.EndObject();
}

// Members up to lastStatus are always present; the later ones appear only when set. The default
// parameters go out as a string that holds JSON, not as a nested object.
void WriteJSON(json::Writer& w, const JobItem& v) {
  const model::JobConfig& job = v.record;
  w.BeginObject()
      .Key("id").String(ObjectIDToString(job.id))
      .Key("name").String(job.name)
      .Key("handlerKey").String(job.handler_key)
      .Key("enabled").Bool(job.enabled)
      .Key("scheduleType").String(job.schedule_type)
      .Key("scheduleValue").String(job.schedule_value)
      .Key("defaultParams").String(jobdef::MaskSecrets(job.default_params))
      .Key("lastStatus").String(job.last_status);
  WriteOmitEmpty(w, "timeout", job.timeout);
  WriteOmitEmpty(w, "overlap", job.overlap);
  if (job.retries != 0) w.Key("retries").Int(job.retries);
  WriteOmitEmpty(w, "retryDelay", job.retry_delay);
  WriteOmitEmpty(w, "catchUp", job.catch_up);
  // Alerts are stored as JSON text and inserted unquoted. Both an empty text and a stored null
  // mean there are none, and the first would leave the key without a value.
  if (!job.alerts.empty() && job.alerts != "null") w.Key("alerts").Raw(job.alerts);
  WriteOmitEmpty(w, "lastRunAt", v.lastRunAt());
  WriteOmitEmpty(w, "nextRunAt", v.nextRunAt());
  WriteOmitEmpty(w, "scheduleError", job.schedule_error);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ExecutionItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("jobName").String(v.job_name)
      .Key("triggerType").String(v.trigger_type);
  WriteOmitEmpty(w, "scheduleType", v.schedule_type);
  w.Key("status").String(v.status);
  WriteOmitEmpty(w, "startedAt", v.started_at);
  WriteOmitEmpty(w, "finishedAt", v.finished_at);
  w.Key("resultSummary").String(v.result_summary);
  if (v.duration_ms) w.Key("durationMs").Int(*v.duration_ms);
  WriteOmitEmpty(w, "errorMessage", v.error_message);
  WriteAttempt(w, v.attempt, v.first_attempt_id);
  WriteUnreadable(w, v.unreadable);
  w.EndObject();
}

// Unlike the list form, this one writes the duration and the error message even when they are 0 or
// empty.
void WriteJSON(json::Writer& w, const ExecutionDetailItem& v) {
  w.BeginObject()
      .Key("id").String(v.id)
      .Key("jobConfigId").String(v.job_config_id)
      .Key("triggerType").String(v.trigger_type);
  WriteOmitEmpty(w, "scheduleType", v.schedule_type);
  // The snapshot was masked by ToExecutionDetailItem and is not masked again here, so an item
  // filled in any other way must bring a masked one.
  w.Key("status").String(v.status).Key("paramsSnapshot").String(v.params_snapshot);
  WriteOmitEmpty(w, "startedAt", v.started_at);
  WriteOmitEmpty(w, "finishedAt", v.finished_at);
  w.Key("durationMs").Int(v.duration_ms)
      .Key("resultSummary").String(v.result_summary)
      .Key("errorMessage").String(v.error_message)
      .Key("logText").String(v.log_text);
  WriteOmitEmpty(w, "logFile", v.log_file);
  WriteAttempt(w, v.attempt, v.first_attempt_id);
  // Progress and result already hold JSON objects, so {"migrated":3} is written as an object and
  // not as an escaped string. The tests for empty keep a key from standing without a value.
  if (!v.progress.empty()) w.Key("progress").Raw(v.progress);
  if (!v.result.empty()) w.Key("result").Raw(v.result);
  w.Key("createdAt").String(v.created_at);
  WriteOmitEmpty(w, "stopRequestedAt", v.stop_requested_at);
  WriteOmitEmpty(w, "stopRequestedBy", v.stop_requested_by);
  WriteUnreadable(w, v.unreadable);
  w.EndObject();
}

// All members are written even when empty, so a run without an error answers "errorMessage":"".
void WriteJSON(json::Writer& w, const RunJobResponse& v) {
  w.BeginObject()
      .Key("executionID").String(v.execution_id)
      .Key("status").String(v.status)
      .Key("resultSummary").String(v.result_summary)
      .Key("errorMessage").String(v.error_message)
      .EndObject();
}

void WriteJSON(json::Writer& w, const RunJobAcceptedResponse& v) {
  w.BeginObject().Key("executionID").String(v.execution_id).EndObject();
}

void WriteJSON(json::Writer& w, const StopExecutionResponse& v) {
  w.BeginObject().Key("executionID").String(v.execution_id).Key("status").String(v.status);
  WriteOmitEmpty(w, "stopRequestedAt", v.stop_requested_at);
  WriteOmitEmpty(w, "stopRequestedBy", v.stop_requested_by);
  WriteOmitEmpty(w, "errorMessage", v.error_message);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DashboardOverviewResponse& v) {
  w.BeginObject()
      .Key("jobTotal").Int(v.job_total)
      .Key("enabledJobTotal").Int(v.enabled_job_total)
      .Key("executionToday").Int(v.execution_today)
      .Key("failedToday").Int(v.failed_today);
  // The chain is broken here to keep this optional member in its declared place between the
  // counts.
  WriteOmitEmpty(w, "lastExecutionAt", v.last_execution_at);
  w.Key("failedJobTotal").Int(v.failed_job_total)
      .Key("adminUserTotal").Int(v.admin_user_total)
      .Key("systemConfigTotal").Int(v.system_config_total)
      .Key("recentExecutions").BeginArray();
  for (const ExecutionItem& item : v.recent_executions) WriteJSON(w, item);
  w.EndArray().EndObject();
}

namespace {

// Writes members only, without opening or closing the object, so that WriteLogin can add the token
// to the same object. A new account field reaches both answers from here.
void WriteMembers(json::Writer& w, const ProfileItem& v) {
  const model::AdminProfile& p = v.record;
  w.Key("id").String(ObjectIDToString(p.id))
      .Key("account").String(p.account)
      .Key("nickname").String(p.nickname)
      .Key("avatar").String(p.avatar)
      .Key("remark").String(p.remark)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt());
}

void WriteMembers(json::Writer& w, const AdminUserItem& v) {
  const model::AdminUser& u = v.record;
  w.Key("id").String(ObjectIDToString(u.id))
      .Key("account").String(u.account)
      .Key("nickname").String(u.nickname)
      .Key("status").String(u.status)
      .Key("role").String(u.role)
      .Key("remark").String(u.remark)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt());
}

// The type of `account` selects the WriteMembers overload, so a login's account members cannot
// drift from the plain account answer.
template <typename Item>
void WriteLogin(json::Writer& w, const LoginResponse<Item>& v) {
  w.BeginObject();
  WriteMembers(w, v.account);
  w.Key("token").String(v.token).Key("expiresAt").String(v.expires_at).EndObject();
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

// The value goes out as a string whatever `value_type` says; the client has to convert it.
void WriteJSON(json::Writer& w, const SystemConfigItem& v) {
  const model::SystemConfig& c = v.record;
  w.BeginObject()
      .Key("id").String(ObjectIDToString(c.id))
      .Key("key").String(c.key)
      .Key("title").String(c.title)
      .Key("value").String(c.value)
      .Key("valueType").String(c.value_type)
      .Key("description").String(c.description)
      .Key("enabled").Bool(c.enabled)
      .Key("createdAt").String(v.createdAt())
      .Key("updatedAt").String(v.updatedAt())
      .EndObject();
}

// The config is quoted as text, unlike a job's alerts, so its stored spacing and line breaks reach
// the client unchanged.
void WriteJSON(json::Writer& w, const GlobalConfigItem& v) {
  w.BeginObject()
      .Key("config").String(v.record.config)
      .Key("updatedBy").String(v.record.updated_by)
      .Key("updatedAt").String(v.updatedAt())
      .EndObject();
}

// Names the three members again instead of calling the overload above, because that one closes its
// object and `applied` has to sit inside it.
void WriteJSON(json::Writer& w, const GlobalConfigAnswer& v) {
  w.BeginObject()
      .Key("config").String(v.item.record.config)
      .Key("updatedBy").String(v.item.record.updated_by)
      .Key("updatedAt").String(v.item.updatedAt())
      .Key("applied").Bool(v.applied)
      .EndObject();
}

// WriteLogin is local to this source, so other code can write a login only through these two
// overloads.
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
