/*
 * Lays a run's `params` over a job's default parameters and turns the history's query into a
 * checked ExecutionQuery. The merge works on text as long as it can and decodes only when both
 * sides hold something to combine, so a lone text keeps its spacing and number forms. The query
 * parser first asks whether a known parameter is there, then starts from a default page and
 * narrows it one filter at a time. The first bad value ends either function with an error, and no
 * partial result is returned.
 */
#include "internal/api/router/params.h"

#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "absl/time/time.h"
#include "internal/api/router/conventions.h"
#include "internal/store/model/words.h"
#include "pkg/json/json.h"

namespace sc::router {
namespace {

// Decodes valid JSON text as an object or null: an object, none for null, an error otherwise
// (another kind of value, or a value the decoder cannot hold such as a number beyond a double).
Result<std::optional<json::Object>> DecodeObject(std::string_view text, std::string_view field) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return ErrInvalidJSON(field);
  if (v->is_null()) return std::optional<json::Object>();
  if (!v->is_object()) return ErrInvalidJSON(field);
  return std::optional<json::Object>(std::move(v->as_object()));
}

}  // namespace

// The order of the checks decides which error a caller sees: the syntax of `params` first, then
// that of the defaults, then whether the defaults and lastly `params` can be held as an object or
// null.
Result<std::string> MergeExecutionParams(std::string_view default_params, std::string_view params) {
  if (params.empty()) {
    if (default_params.empty()) return std::string();
    if (json::Valid(default_params)) return std::string(default_params);
    return ErrInvalidJSON("defaultParams");
  }
  if (!json::Valid(params)) return ErrInvalidJSON("params");
  // Returned before decoding, so with no defaults `params` may be an array or a plain number.
  if (default_params.empty()) return std::string(params);
  if (!json::Valid(default_params)) return ErrInvalidJSON("defaultParams");

  auto base = DecodeObject(default_params, "defaultParams");
  if (!base.ok()) return base.error();
  auto over = DecodeObject(params, "params");
  if (!over.ok()) return over.error();
  // A null on either side means there is nothing to merge and `params` wins whole: `null` over
  // {"a":1} gives `null`, dropping the defaults for this run.
  if (!base->has_value() || !over->has_value()) return std::string(params);

  json::Object merged = std::move(**base);
  // Set replaces the member's whole value without descending: {"n":{"k":1}} under {"n":{"y":2}}
  // gives {"n":{"y":2}}.
  for (auto& [name, value] : **over) merged.Set(name, std::move(value));
  return json::Marshal(json::Value(std::move(merged)));
}

Result<std::optional<model::ExecutionQuery>> ParseExecutionQuery(
    const std::map<std::string, std::vector<std::string>>& query) {
  // Keeps a missing parameter (none) apart from one given as empty text, which the check below
  // depends on.
  auto first = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  const std::optional<std::string> limit = first("limit"), before = first("before"),
                                   job_id = first("jobId"), status = first("status"),
                                   trigger = first("trigger"), from = first("from"),
                                   to = first("to");
  // Presence counts here, not content: `jobId=` alone has no filter to apply but still asks for
  // paging, and gets a page of 50.
  if (!limit && !before && !job_id && !status && !trigger && !from && !to) {
    return std::optional<model::ExecutionQuery>();
  }

  model::ExecutionQuery q;
  q.limit = kDefaultExecutionPage;
  if (limit && !limit->empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), n);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "20x". It takes no leading plus or space, and reports overflow through `ec`.
    if (ec != std::errc() || end != limit->data() + limit->size() || n < 1 ||
        n > kMaxExecutionPage) {
      return Error::Format("invalid limit: must be a whole number from 1 to %d", kMaxExecutionPage);
    }
    q.limit = n;
  }
  if (before && !before->empty()) {
    q.before = model::ObjectID::FromHex(*before);
    if (!q.before) return Error::New("invalid before: must be an execution id");
  }
  if (job_id && !job_id->empty()) {
    q.job_id = model::ObjectID::FromHex(*job_id);
    if (!q.job_id) return Error::New("invalid jobId: must be a job id");
  }
  if (status && !status->empty()) {
    // The word for kIdle parses as a RunStatus, yet it is not accepted as a filter, so it needs
    // its own test. The query keeps the word itself, not the parsed value.
    if (std::optional<model::RunStatus> s = model::ParseRunStatus(*status);
        !s || *s == model::RunStatus::kIdle) {
      return Error::New("invalid status: must be running, success, failed or skipped");
    }
    q.status = *status;
  }
  if (trigger && !trigger->empty()) {
    if (*trigger != model::Word(model::TriggerKind::kSchedule) &&
        *trigger != model::Word(model::TriggerKind::kManual)) {
      return Error::New("invalid trigger: must be schedule or manual");
    }
    q.trigger = *trigger;
  }
  // The tuples hold pointers, so one body reads both texts and writes straight into `q`. An offset
  // is resolved to the instant it names: 10:00+02:00 is stored as 08:00 UTC.
  for (auto [text, out, name] :
       {std::tuple{&from, &q.from, "from"}, std::tuple{&to, &q.to, "to"}}) {
    if (!*text || (*text)->empty()) continue;
    absl::Time t;
    std::string parse_error;
    if (!absl::ParseTime(absl::RFC3339_full, **text, &t, &parse_error)) {
      return Error::Format("invalid %s: must be an RFC 3339 time", name);
    }
    *out = t;
  }
  return std::optional<model::ExecutionQuery>(std::move(q));
}

}  // namespace sc::router
