// The channels alerts go to, a test alert per channel, and the outbox's alerts with their
// delivery histories.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "internal/alerts/channel.h"
#include "internal/api/router/endpoints.h"
#include "internal/jobdef/secrets.h"
#include "pkg/json/decode.h"
#include "pkg/json/encode.h"

namespace sc::router {

namespace {

// Used when the query has no `limit`, or an empty one.
constexpr int64_t kDefaultAlertLimit = 50;
// Inclusive: a limit of 500 is accepted, 501 is refused with a 400 rather than cut down.
constexpr int64_t kMostAlerts = 500;

// The members a create or an update may give; absent ones keep the stored (or default) value,
// and a secret sent back as the mask keeps the stored one.
struct ChannelRequest {
  model::AlertChannel channel;
  // Tells a body without `secret` from one that gives it empty. On an update the first keeps the
  // stored secret and the second clears it.
  bool has_secret = false;
};

// Decodes on top of what `req.channel` already holds, so the caller picks the base: a
// default-built channel for a create, the stored one for an update. The checks then see the merged
// channel, so an update that gives just a new `url` is checked against the stored `kind`. The
// secret may still be the mask on return; the callers settle that.
Error DecodeChannel(std::string_view body, ChannelRequest& req) {
  model::AlertChannel& c = req.channel;
  json::ObjectDecoder decoder("alertChannel");
  // The id and the two times are not bound here, so a body cannot set them.
  decoder.String("name", &c.name)
      .String("kind", &c.kind)
      .String("url", &c.url)
      .String("secret", &c.secret, &req.has_secret)
      .String("username", &c.username)
      .String("mailFrom", &c.mail_from)
      .String("mailTo", &c.mail_to)
      .Bool("requireTls", &c.require_tls)
      .Bool("enabled", &c.enabled);
  if (Error err = decoder.Decode(body)) return err;
  if (c.name.empty()) return Error::New("name is required");
  // An empty text means that the channel has no problem.
  if (std::string problem = alerts::ChannelProblem(c); !problem.empty()) {
    return Error::New(problem);
  }
  return Error();
}

// The one place that gives a channel its JSON form, for the endpoints here and, through
// AlertChannelJSON, for the audit trail. A member added here therefore shows up in audit entries
// too, so anything confidential must be masked as `secret` is.
void WriteChannel(json::Writer& w, const model::AlertChannel& c, const TimeForm& form,
                  TimeOrigin origin) {
  w.BeginObject();
  w.Key("id").String(ObjectIDToString(c.id));
  w.Key("name").String(c.name);
  w.Key("kind").String(c.kind);
  w.Key("url").String(c.url);
  // Never shown: an empty one says that none is set.
  w.Key("secret").String(c.secret.empty() ? "" : jobdef::kSecretMask);
  w.Key("username").String(c.username);
  w.Key("mailFrom").String(c.mail_from);
  w.Key("mailTo").String(c.mail_to);
  w.Key("requireTls").Bool(c.require_tls);
  w.Key("enabled").Bool(c.enabled);
  w.Key("createdAt").String(FormatRequiredTime(c.created_at, form, origin));
  w.Key("updatedAt").String(FormatRequiredTime(c.updated_at, form, origin));
  w.EndObject();
}

Answer ChannelAnswer(int status, const model::AlertChannel& c, const TimeForm& form,
                     TimeOrigin origin) {
  json::Writer w;
  WriteChannel(w, c, form, origin);
  return JSONAnswer(status, w.text());
}

void WriteEntry(json::Writer& w, const model::AlertEntry& e, const TimeForm& form) {
  w.BeginObject();
  // The event key serves as the id; ListAlertAttempts takes it back as the id of its call.
  w.Key("id").String(e.key);
  w.Key("kind").String(e.kind);
  w.Key("jobId").String(ObjectIDToString(e.job_config_id));
  w.Key("jobName").String(e.job_name);
  w.Key("executionId").String(ObjectIDToString(e.execution_id));
  w.Key("text").String(e.text);
  w.Key("status").String(e.status);
  w.Key("count").Int(e.count);
  w.Key("attempts").Int(e.attempts);
  w.Key("lastError").String(e.last_error);
  w.Key("createdAt").String(FormatRequiredTime(e.created_at, form));
  w.Key("nextAttemptAt").String(FormatRequiredTime(e.next_attempt_at, form));
  w.Key("finishedAt").String(FormatTime(e.finished_at, form));
  w.EndObject();
}

// The stored channel that the call's id names; otherwise the answer that says why there is none.
std::variant<model::AlertChannel, Answer> NamedChannel(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  if (!deps.alert_channels) return ErrorAnswer(503, "alerts are not available");
  // Two layers to check: the outer result fails when the store could not be read (500), the inner
  // value is empty when no channel has this id (404).
  auto found = deps.alert_channels->GetByID(call.ctx, *id);
  if (!found.ok()) return ErrorAnswer(500, found.error());
  if (!*found) return ErrorAnswer(404, "alert channel not found");
  return std::move(**found);
}

// {"list": [...], "total": n} of `items`, each written by `write`.
template <typename T, typename Write>
std::string ListBody(const std::vector<T>& items, Write write) {
  // `total` counts the items in this answer, not those in the store: with 80 alerts stored and a
  // limit of 50, it says 50.
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const T& item : items) write(w, item);
  w.EndArray().Key("total").Int(static_cast<int64_t>(items.size())).EndObject();
  return w.text();
}

// The query member `name`'s first value, or empty.
std::string QueryValue(const Call& call, const std::string& name) {
  // A name that is absent and one present without values both read as empty, so callers need one
  // test for "not given". Further values of the same name are ignored.
  auto it = call.query.find(name);
  return it == call.query.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

Answer ListAlertChannels(const RouterDeps& deps, const Call& call) {
  if (!deps.alert_channels) return ErrorAnswer(503, "alerts are not available");
  auto channels = deps.alert_channels->List(call.ctx);
  if (!channels.ok()) return ErrorAnswer(500, channels.error());
  return JSONAnswer(200, ListBody(*channels, [&](json::Writer& w, const model::AlertChannel& c) {
                      WriteChannel(w, c, call.times, TimeOrigin::kStored);
                    }));
}

Answer CreateAlertChannel(const RouterDeps& deps, const Call& call) {
  if (!deps.alert_channels) return ErrorAnswer(503, "alerts are not available");
  // Starts from a default-built channel, so members missing from the body keep the model's
  // defaults.
  ChannelRequest req;
  if (Error err = DecodeChannel(call.body, req)) return ErrorAnswer(400, err);
  // There is no stored secret for the mask to stand for here; let through, the mask text itself
  // would be saved as the secret.
  if (req.channel.secret == jobdef::kSecretMask) {
    return ErrorAnswer(400, "secret must be given, not masked, on a new channel");
  }
  // The answer is written from this same object, so it shows the id and times that `req.channel`
  // holds once Create has returned.
  if (Error err = deps.alert_channels->Create(call.ctx, req.channel)) return ErrorAnswer(500, err);
  return ChannelAnswer(201, req.channel, call.times, TimeOrigin::kSetNow);
}

Answer UpdateAlertChannel(const RouterDeps& deps, const Call& call) {
  auto named = NamedChannel(deps, call);
  if (Answer* refused = std::get_if<Answer>(&named)) return std::move(*refused);
  // Refers into `named`, which must outlive its uses below.
  const model::AlertChannel& stored = std::get<model::AlertChannel>(named);
  ChannelRequest req;
  // Copying the whole stored record carries over its id, which Update needs to find it, along with
  // each member the body leaves out.
  req.channel = stored;
  if (Error err = DecodeChannel(call.body, req)) return ErrorAnswer(400, err);
  // A console sends the masked secret back: it stands for the stored one.
  if (!req.has_secret || req.channel.secret == jobdef::kSecretMask) {
    req.channel.secret = stored.secret;
  }
  auto updated = deps.alert_channels->Update(call.ctx, req.channel);
  if (!updated.ok()) return ErrorAnswer(500, updated.error());
  // The channel was there when NamedChannel read it, but may have been deleted since.
  if (!*updated) return ErrorAnswer(404, "alert channel not found");
  return ChannelAnswer(200, req.channel, call.times, TimeOrigin::kStored);
}

Answer DeleteAlertChannel(const RouterDeps& deps, const Call& call) {
  auto id = ParseID(call.id);
  if (!id.ok()) return ErrorAnswer(400, id.error());
  if (!deps.alert_channels) return ErrorAnswer(503, "alerts are not available");
  // Deletes without reading the channel first; the store's own reply tells whether there was one,
  // which leaves no gap between a check and the delete.
  auto deleted = deps.alert_channels->Delete(call.ctx, *id);
  if (!deleted.ok()) return ErrorAnswer(500, deleted.error());
  if (!*deleted) return ErrorAnswer(404, "alert channel not found");
  return SuccessAnswer();
}

// Sends within the request and answers 200 even when the delivery fails: the outcome is in `ok`,
// `answer` and `error`. Other statuses mean that no send was tried. The handler does not look at
// `enabled`, so it passes a disabled channel on as well.
Answer TestAlertChannel(const RouterDeps& deps, const Call& call) {
  auto named = NamedChannel(deps, call);
  if (Answer* refused = std::get_if<Answer>(&named)) return std::move(*refused);
  const model::AlertChannel& channel = std::get<model::AlertChannel>(named);
  const absl::Time now = deps.clock();
  model::AlertEntry test;
  // The milliseconds keep apart the keys of tests sent to one channel at different times, as in
  // "test:<channel id>:1700000000000".
  test.key = absl::StrCat("test:", channel.id.Hex(), ":", absl::ToUnixMillis(now));
  test.kind = "test";
  test.text = absl::StrCat("a test alert to channel \"", channel.name, "\"");
  test.created_at = now;
  // The entry is built for this send alone; the handler stores neither it nor the outcome.
  const alerts::Delivery got = alerts::Send(channel, test, now);
  json::Writer w;
  w.BeginObject();
  w.Key("ok").Bool(got.ok);
  w.Key("answer").String(got.answer);
  w.Key("error").String(got.error);
  w.EndObject();
  return JSONAnswer(200, w.text());
}

Answer ListAlerts(const RouterDeps& deps, const Call& call) {
  if (!deps.alert_history) return ErrorAnswer(503, "alerts are not available");
  // Stays unset without a `jobId`, and List then gets no job to narrow by. A malformed id is
  // refused, not treated as absent.
  std::optional<model::ObjectID> job;
  if (std::string text = QueryValue(call, "jobId"); !text.empty()) {
    auto id = ParseID(text);
    if (!id.ok()) return ErrorAnswer(400, id.error());
    job = *id;
  }
  int64_t limit = kDefaultAlertLimit;
  if (std::string text = QueryValue(call, "limit"); !text.empty()) {
    // "20" passes; "0", "501" and "abc" each get the 400. The parse comes first, so the range
    // tests run on a number that was really read.
    if (!absl::SimpleAtoi(text, &limit) || limit < 1 || limit > kMostAlerts) {
      return ErrorAnswer(400, absl::StrCat("limit must be a number from 1 to ", kMostAlerts));
    }
  }
  auto entries = deps.alert_history->List(call.ctx, job, limit);
  if (!entries.ok()) return ErrorAnswer(500, entries.error());
  return JSONAnswer(200, ListBody(*entries, [&](json::Writer& w, const model::AlertEntry& e) {
                      WriteEntry(w, e, call.times);
                    }));
}

Answer ListAlertAttempts(const RouterDeps& deps, const Call& call) {
  // An alert's id is its event key, not a record id.
  if (call.id.empty()) return ErrorAnswer(400, "invalid alert id");
  if (!deps.alert_history) return ErrorAnswer(503, "alerts are not available");
  // An alert that does not exist and one without attempts differ: the first is an empty inner
  // value and answers 404, the second an empty list, answered 200 with a `total` of 0.
  auto attempts = deps.alert_history->Attempts(call.ctx, std::string(call.id));
  if (!attempts.ok()) return ErrorAnswer(500, attempts.error());
  if (!*attempts) return ErrorAnswer(404, "alert not found");
  return JSONAnswer(200, ListBody(**attempts, [&](json::Writer& w, const model::AlertAttempt& a) {
                      w.BeginObject();
                      w.Key("at").String(FormatRequiredTime(a.at, call.times));
                      w.Key("channelId").String(a.channel_id);
                      w.Key("channelKind").String(a.channel_kind);
                      w.Key("ok").Bool(a.ok);
                      w.Key("answer").String(a.answer);
                      w.Key("error").String(a.error);
                      w.EndObject();
                    }));
}

}  // namespace sc::router

namespace sc::router {

// Lets the audit trail show a channel just as the endpoints do. As the secret is masked, replacing
// one secret with another leaves that member the same before and after; setting or clearing it
// does show.
std::string AlertChannelJSON(const model::AlertChannel& channel, const TimeForm& form) {
  json::Writer w;
  WriteChannel(w, channel, form, TimeOrigin::kStored);
  return w.text();
}

}  // namespace sc::router
