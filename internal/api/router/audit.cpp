#include "internal/api/router/audit.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/time/time.h"
#include "internal/api/router/endpoints.h"
#include "internal/api/router/items.h"
#include "internal/api/router/requests.h"
#include "pkg/json/encode.h"
#include "pkg/json/parse.h"

namespace sc::router {

namespace {

// Which record a route changes, and so how the trail reads it.
enum class Kind {
  kJob,
  kExecution,
  kSystemConfig,
  kAdminUser,
  kProfile,
  kGlobalConfig,
  kChannel,
  kOwnAccount  // the caller's own account record, the profile's or an admin user's
};

// What the trail keeps of a call besides who and when.
enum class Shown {
  kRecord,  // the record as the api answers it, read before and after the call
  kAnswer,  // the call's answer (a run's outcome, a stop's request)
  kNothing  // neither: a password change carries nothing to show
};

struct AuditedRoute {
  std::string_view method;
  std::string_view path;
  std::string_view action;
  Kind kind;
  Shown shown = Shown::kRecord;
};

// Rules may name routes that this build does not serve (a delete): they apply once it does.
constexpr std::array<AuditedRoute, 21> kAudited{{
    {"POST", "/admin/scheduler/jobs", "create", Kind::kJob},
    {"PUT", "/admin/scheduler/jobs/:id", "update", Kind::kJob},
    {"DELETE", "/admin/scheduler/jobs/:id", "delete", Kind::kJob},
    {"POST", "/admin/scheduler/jobs/:id/toggle", "toggle", Kind::kJob},
    {"POST", "/admin/scheduler/jobs/:id/run", "run", Kind::kJob, Shown::kAnswer},
    {"POST", "/admin/scheduler/executions/:id/stop", "stop", Kind::kExecution, Shown::kAnswer},
    {"PUT", "/admin/scheduler/global-config", "update", Kind::kGlobalConfig},
    {"PUT", "/admin/account/profile", "update", Kind::kProfile},
    {"POST", "/admin/account/change-password", "change-password", Kind::kProfile, Shown::kNothing},
    {"POST", "/admin/admin-users", "create", Kind::kAdminUser},
    {"PUT", "/admin/admin-users/:id", "update", Kind::kAdminUser},
    {"DELETE", "/admin/admin-users/:id", "delete", Kind::kAdminUser},
    {"POST", "/admin/admin-users/:id/change-password", "change-password", Kind::kAdminUser,
     Shown::kNothing},
    {"POST", "/admin/alerts/channels", "create", Kind::kChannel},
    {"PUT", "/admin/alerts/channels/:id", "update", Kind::kChannel},
    {"DELETE", "/admin/alerts/channels/:id", "delete", Kind::kChannel},
    {"POST", "/admin/system-configs", "create", Kind::kSystemConfig},
    {"PUT", "/admin/system-configs/:id", "update", Kind::kSystemConfig},
    {"DELETE", "/admin/system-configs/:id", "delete", Kind::kSystemConfig},
    {"POST", "/admin/system-configs/:id/toggle", "toggle", Kind::kSystemConfig},
    {"POST", "/admin/account/logout", "sign-out", Kind::kOwnAccount, Shown::kNothing},
}};

constexpr std::string_view kLoginPath = "/admin/account/login";

const AuditedRoute* AuditedOf(std::string_view method, std::string_view path) {
  for (const AuditedRoute& r : kAudited) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

std::string_view CollectionOf(Kind kind, const Call& call) {
  switch (kind) {
    case Kind::kOwnAccount:
      return call.caller.subject.kind == auth::AccountKind::kProfile ? "admin_profiles"
                                                                     : "admin_users";
    case Kind::kJob:
      return "job_configs";
    case Kind::kExecution:
      return "job_executions";
    case Kind::kSystemConfig:
      return "system_configs";
    case Kind::kAdminUser:
      return "admin_users";
    case Kind::kProfile:
      return "admin_profiles";
    case Kind::kGlobalConfig:
      return "global_config";
    case Kind::kChannel:
      return "alert_channels";
  }
  return "";
}

// The body of a successful answer, or none.
std::optional<std::string> BodyOf(const Answer& a) {
  if (a.status < 200 || a.status >= 300) return std::nullopt;
  return a.body;
}

// The record with `id` as the api answers it (secrets masked), or none when there is none or it
// cannot be read: the trail then shows nothing for it rather than hold the call up.
std::optional<std::string> ReadRecord(const RouterDeps& deps, const Call& call, Kind kind,
                                      const std::string& id) {
  Call read = call;
  read.id = id;
  read.body = {};
  switch (kind) {
    case Kind::kJob:
      return BodyOf(GetJob(deps, read));
    case Kind::kProfile:
      return BodyOf(GetProfile(deps, read));
    case Kind::kGlobalConfig:
      return BodyOf(GetGlobalConfig(deps, read));
    case Kind::kExecution:
    case Kind::kOwnAccount:
      return std::nullopt;
    case Kind::kSystemConfig:
    case Kind::kAdminUser:
    case Kind::kChannel:
      break;
  }
  auto oid = model::ObjectID::FromHex(id);
  if (!oid) return std::nullopt;
  if (kind == Kind::kAdminUser) {
    auto user = deps.admin_user_store->GetByID(call.ctx, *oid);
    if (!user.ok() || !*user) return std::nullopt;
    return ToJSON(ToAdminUserItem(**user, call.times));
  }
  if (kind == Kind::kSystemConfig) {
    auto config = deps.config_store->GetByID(call.ctx, *oid);
    if (!config.ok() || !*config) return std::nullopt;
    return ToJSON(ToSystemConfigItem(**config, call.times));
  }
  if (!deps.alert_channels) return std::nullopt;
  auto channel = deps.alert_channels->GetByID(call.ctx, *oid);
  if (!channel.ok() || !*channel) return std::nullopt;
  return AlertChannelJSON(**channel, call.times);
}

// The `id` member of a JSON object text, or empty.
std::string IDIn(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  const json::Value* id = v->as_object().Find("id");
  return id != nullptr && id->is_string() ? id->as_string() : "";
}

// The `error` member of an error answer's body.
std::string ErrorIn(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  const json::Value* text = v->as_object().Find("error");
  return text != nullptr && text->is_string() ? text->as_string() : "";
}

// Whether the route's record is the collection's one record (the profile, the global config),
// read without an id.
bool IsSingleRecord(Kind kind) { return kind == Kind::kProfile || kind == Kind::kGlobalConfig; }

// The record a call of `rule` is about: the caller's own account for a sign-out; the one record
// of the profile or the global config (an admin user may change the profile); the path's id; the
// answer's for a create.
std::string RecordIDOf(const RouterDeps& deps, const AuditedRoute& rule, const Call& call,
                       const Answer& answer) {
  if (rule.kind == Kind::kOwnAccount) return call.caller.subject.id;
  if (rule.kind == Kind::kProfile) {
    auto profile = deps.profile_store->Get(call.ctx);
    return profile.ok() ? profile->id.Hex() : "";
  }
  if (!call.id.empty()) return std::string(call.id);
  return IDIn(answer.body);
}

Answer AuditedLogin(const RouterDeps& deps, const Route& route, const Call& call) {
  Answer answer = route.endpoint(deps, call);
  // Only the sign-ins whose password was checked: a refusal before it costs a flood nothing, so
  // recording it would hand the flood the database.
  if (answer.status != 200 && answer.status != 401) return answer;
  LoginRequest req;
  (void)Decode(call.body, req);
  model::AuditEntry e;
  e.account = req.account;
  if (answer.status == 200) {
    e.action = "sign-in";
    e.account_id = IDIn(answer.body);
  } else {
    e.action = "sign-in-failed";
    e.reason = ErrorIn(answer.body);
  }
  Call as_given = call;
  as_given.caller = Caller{};
  as_given.caller.account = req.account;
  as_given.caller.subject.id = e.account_id;
  RecordAudit(deps, as_given, std::move(e));
  return answer;
}

}  // namespace

bool IsAudited(std::string_view method, std::string_view path) {
  return AuditedOf(method, path) != nullptr || (method == "POST" && path == kLoginPath);
}

void RecordAudit(const RouterDeps& deps, const Call& call, model::AuditEntry entry) {
  if (!deps.audit_trail) return;
  entry.at = deps.clock();
  entry.account = call.caller.account;
  entry.account_id = call.caller.subject.id;
  entry.client = call.client;
  // Written whatever became of the client: the change it records has happened.
  Error err = deps.audit_trail->Append(Context(), entry);
  if (!err) return;
  if (deps.logger) {
    deps.logger->Error("audit entry not written", {{"action", entry.action},
                                                   {"account", entry.account},
                                                   {"collection", entry.collection},
                                                   {"record", entry.record_id},
                                                   {"error", err}});
  }
  if (deps.metrics) deps.metrics->AuditWriteFailed(entry.action);
}

Answer CallAudited(const RouterDeps& deps, const Route& route, const Call& call) {
  if (!deps.audit_trail) return route.endpoint(deps, call);
  if (route.method == "POST" && route.path == kLoginPath) return AuditedLogin(deps, route, call);
  const AuditedRoute* rule = AuditedOf(route.method, route.path);
  if (rule == nullptr) return route.endpoint(deps, call);
  std::optional<std::string> before;
  if (rule->shown == Shown::kRecord && (!call.id.empty() || IsSingleRecord(rule->kind))) {
    before = ReadRecord(deps, call, rule->kind, std::string(call.id));
  }
  Answer answer = route.endpoint(deps, call);
  if (answer.status < 200 || answer.status >= 300) return answer;
  model::AuditEntry e;
  e.action = std::string(rule->action);
  e.collection = std::string(CollectionOf(rule->kind, call));
  e.record_id = RecordIDOf(deps, *rule, call, answer);
  if (rule->shown == Shown::kRecord) {
    e.before = before.value_or("");
    e.after = ReadRecord(deps, call, rule->kind, e.record_id).value_or("");
  } else if (rule->shown == Shown::kAnswer) {
    e.after = answer.body;
  }
  RecordAudit(deps, call, std::move(e));
  return answer;
}

}  // namespace sc::router

namespace sc::router {

namespace {

constexpr int64_t kDefaultAuditPage = 50;
constexpr int64_t kMostAuditPage = 500;

// The first value of the query parameter `name`, or empty.
std::string First(const Call& call, const std::string& name) {
  auto it = call.query.find(name);
  return it == call.query.end() || it->second.empty() ? "" : it->second.front();
}

Error ParseCount(const std::string& text, const char* name, int64_t least, int64_t most,
                 int64_t* out) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < least || n > most) {
    return Error::Format("invalid %s: must be a whole number from %d to %d", name, least, most);
  }
  *out = n;
  return Error();
}

Result<store::AuditQuery> ParseAuditQuery(const Call& call) {
  store::AuditQuery q;
  q.account = First(call, "account");
  q.action = First(call, "action");
  q.collection = First(call, "collection");
  q.record_id = First(call, "recordId");
  q.limit = kDefaultAuditPage;
  for (auto [name, out] : {std::pair{"from", &q.from}, std::pair{"to", &q.to}}) {
    const std::string text = First(call, name);
    if (text.empty()) continue;
    absl::Time t;
    std::string problem;
    if (!absl::ParseTime(absl::RFC3339_full, text, &t, &problem)) {
      return Error::Format("invalid %s: must be an RFC 3339 time", name);
    }
    *out = t;
  }
  if (std::string text = First(call, "limit"); !text.empty()) {
    if (Error err = ParseCount(text, "limit", 1, kMostAuditPage, &q.limit)) return err;
  }
  if (std::string text = First(call, "before"); !text.empty()) {
    int64_t before = 0;
    if (Error err = ParseCount(text, "before", 1, INT64_MAX, &before)) return err;
    q.before_seq = before;
  }
  return q;
}

// A stored before or after as the answer carries it: the JSON it is, or null for none (or for
// one edited into something that is no JSON, which the check then reports).
void WriteShown(json::Writer& w, const std::string& text) {
  if (text.empty() || !json::Valid(text)) {
    w.Null();
  } else {
    w.Raw(text);
  }
}

void WriteEntry(json::Writer& w, const model::AuditEntry& e, const TimeForm& form) {
  w.BeginObject();
  w.Key("seq").Int(e.seq);
  w.Key("at").String(FormatRequiredTime(e.at, form));
  w.Key("account").String(e.account);
  w.Key("accountId").String(e.account_id);
  w.Key("action").String(e.action);
  w.Key("collection").String(e.collection);
  w.Key("recordId").String(e.record_id);
  w.Key("before");
  WriteShown(w, e.before);
  w.Key("after");
  WriteShown(w, e.after);
  w.Key("client").String(e.client);
  w.Key("reason").String(e.reason);
  w.Key("prevHash").String(e.prev_hash);
  w.Key("hash").String(e.hash);
  w.EndObject();
}

}  // namespace

Answer ListAudit(const RouterDeps& deps, const Call& call) {
  if (!deps.audit_trail) return ErrorAnswer(503, "the audit trail is not available");
  auto query = ParseAuditQuery(call);
  if (!query.ok()) return ErrorAnswer(400, query.error());
  auto page = deps.audit_trail->Page(call.ctx, *query);
  if (!page.ok()) return ErrorAnswer(500, page.error());
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const model::AuditEntry& e : page->items) WriteEntry(w, e, call.times);
  w.EndArray().Key("total").Int(page->total).Key("next").Int(page->next).EndObject();
  return JSONAnswer(200, w.text());
}

Answer VerifyAudit(const RouterDeps& deps, const Call& call) {
  if (!deps.audit_trail) return ErrorAnswer(503, "the audit trail is not available");
  auto check = deps.audit_trail->Verify(call.ctx);
  if (!check.ok()) return ErrorAnswer(500, check.error());
  json::Writer w;
  w.BeginObject()
      .Key("intact")
      .Bool(check->intact)
      .Key("fromSeq")
      .Int(check->from_seq)
      .Key("toSeq")
      .Int(check->to_seq)
      .Key("checked")
      .Int(check->checked)
      .Key("brokenAt")
      .Int(check->broken_at)
      .Key("problem")
      .String(check->problem)
      .EndObject();
  return JSONAnswer(200, w.text());
}

}  // namespace sc::router
