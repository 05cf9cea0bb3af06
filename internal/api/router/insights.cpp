// The schedule preview and the execution figures by time bucket.
#include "internal/api/router/insights.h"

#include <algorithm>
#include <charconv>

#include "internal/api/router/endpoints.h"
#include "internal/scheduler/due_times.h"
#include "internal/store/model/words.h"
#include "pkg/json/json.h"
#include "pkg/timeutil/duration.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::router {
namespace {

// The first value of a parameter given several times; the later ones are ignored. A present but
// empty value comes back as an empty string, not as nullopt, so callers that treat empty as absent
// test for it themselves.
std::optional<std::string> First(const QueryParams& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The nearest-rank percentile `p` of sorted values.
int64_t Percentile(const std::vector<int64_t>& sorted, int p) {
  const size_t n = sorted.size();
  // Adding 99 before the division rounds the rank up: 3 values at p=50 give 249/100 = 2, the
  // second value, and 20 values at p=95 give 1999/100 = 19.
  size_t rank = (n * static_cast<size_t>(p) + 99) / 100;
  // Only p=0 or no values at all bring the rank to 0. The clamp keeps the index from wrapping
  // below zero but does not help an empty vector, so the caller must pass at least one value, in
  // ascending order.
  if (rank < 1) rank = 1;
  return sorted[rank - 1];
}

}  // namespace

Result<PreviewQuery> ParsePreviewQuery(const QueryParams& query) {
  PreviewQuery q;
  q.schedule_type = First(query, "scheduleType").value_or("");
  q.schedule_value = First(query, "scheduleValue").value_or("");
  // An absent or empty count keeps the default held by PreviewQuery.
  if (const std::optional<std::string> count = First(query, "count"); count && !count->empty()) {
    const std::string_view text = *count;
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is no digit and still reports success, so `end`
    // must have reached the end of the text: "5x" reads as 5 but leaves the x. `ec` catches text
    // without a number and values too large for an int.
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxPreviewCount) {
      return Error::Format("invalid count: must be a whole number from 1 to %d", kMaxPreviewCount);
    }
    q.count = n;
  }
  return q;
}

Result<StatsQuery> ParseStatsQuery(const QueryParams& query, absl::Time now) {
  StatsQuery q;
  const std::optional<std::string> since = First(query, "since");
  std::string parse_error;
  if (!since || !absl::ParseTime(absl::RFC3339_full, *since, &q.since, &parse_error)) {
    return Error::New("invalid since: must be an RFC 3339 time");
  }
  // Keeps now - since from going negative; the bucket count below and the vector size in
  // CountInBuckets both rest on that. A `since` equal to now is accepted and gives one bucket.
  if (q.since > now) return Error::New("invalid since: must not be after now");
  if (std::optional<std::string> bucket = First(query, "bucket"); bucket && !bucket->empty()) {
    Result<absl::Duration> d = timeutil::ParseDuration(*bucket);
    if (!d.ok() || *d <= absl::ZeroDuration()) {
      return Error::New("invalid bucket: must be a positive duration such as 1h or 15m");
    }
    q.bucket = *d;
  }
  // The quotient counts whole buckets and CountInBuckets makes one more, hence >= rather than >: a
  // quotient of 999 gives 1000 buckets and passes, 1000 would give 1001 and is refused. This check
  // bounds the memory that CountInBuckets allocates.
  if (absl::Duration rem; absl::IDivDuration(now - q.since, q.bucket, &rem) >= kMaxStatsBuckets) {
    return Error::Format("invalid bucket: more than %d buckets from since to now",
                         kMaxStatsBuckets);
  }
  if (std::optional<std::string> job = First(query, "jobId"); job && !job->empty()) {
    q.job_id = model::ObjectID::FromHex(*job);
    if (!q.job_id) return Error::New("invalid jobId: must be a job id");
  }
  return q;
}

// Expects a query that meets ParseStatsQuery's rules, since the number of buckets is taken from it
// unchecked. The order of `execs` does not matter: durations are gathered per bucket and sorted at
// the end.
std::vector<StatsBucket> CountInBuckets(const StatsQuery& query, absl::Time now,
                                        const std::vector<model::JobExecution>& execs) {
  absl::Duration rem;
  // The extra bucket is the one that holds `now`. From 10:00 to 12:30 in hours, the quotient is 2
  // and n is 3, with the last bucket running from 12:00 to 13:00.
  const int64_t n = absl::IDivDuration(now - query.since, query.bucket, &rem) + 1;
  std::vector<StatsBucket> buckets(static_cast<size_t>(n));
  std::vector<std::vector<int64_t>> durations(buckets.size());
  for (int64_t i = 0; i < n; ++i)
    buckets[static_cast<size_t>(i)].start = query.since + query.bucket * i;
  for (const model::JobExecution& e : execs) {
    // Must come before the division, which truncates toward zero: a run created one second before
    // `since` would otherwise get index 0 and be counted in the first bucket.
    if (e.created_at < query.since) continue;
    const int64_t i = absl::IDivDuration(e.created_at - query.since, query.bucket, &rem);
    if (i >= n) continue;
    StatsBucket& b = buckets[static_cast<size_t>(i)];
    const std::optional<model::RunStatus> status = model::ParseRunStatus(e.status);
    // A status that did not parse compares unequal to each of these values, so it reaches the last
    // branch and is not counted.
    if (status == model::RunStatus::kSuccess) {
      ++b.success;
    } else if (status == model::RunStatus::kFailed) {
      ++b.failed;
    } else if (status == model::RunStatus::kRunning) {
      ++b.running;
      continue;
    } else {
      continue;
    }
    // A run without both times, or with a finish before its start, stays in the counts but gives
    // no duration. A bucket can therefore have finished runs and still no percentiles.
    if (e.started_at && e.finished_at && *e.finished_at >= *e.started_at) {
      durations[static_cast<size_t>(i)].push_back(
          absl::ToInt64Milliseconds(*e.finished_at - *e.started_at));
    }
  }
  for (size_t i = 0; i < buckets.size(); ++i) {
    std::vector<int64_t>& d = durations[i];
    // Leaves both percentiles unset, which StatsJSON writes as null, and keeps an empty vector
    // away from Percentile.
    if (d.empty()) continue;
    std::sort(d.begin(), d.end());
    buckets[i].p50_ms = Percentile(d, 50);
    buckets[i].p95_ms = Percentile(d, 95);
  }
  return buckets;
}

std::string StatsJSON(const std::vector<StatsBucket>& buckets, const absl::TimeZone& zone) {
  json::Writer w;
  w.BeginObject().Key("buckets").BeginArray();
  for (const StatsBucket& b : buckets) {
    w.BeginObject().Key("start").String(timeutil::FormatRFC3339(b.start, zone));
    w.Key("counts").BeginObject();
    w.Key("success").Int(b.success).Key("failed").Int(b.failed).Key("running").Int(b.running);
    w.EndObject();
    w.Key("p50Ms");
    // The key is written either way, so each bucket has the same shape for the reader.
    b.p50_ms ? w.Int(*b.p50_ms) : w.Null();
    w.Key("p95Ms");
    b.p95_ms ? w.Int(*b.p95_ms) : w.Null();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.text();
}

Answer SchedulePreview(const RouterDeps& deps, const Call& call) {
  auto query = ParsePreviewQuery(call.query);
  if (!query.ok()) return ErrorAnswer(400, query.error());
  auto due = scheduler::NextDueTimesMarked(query->schedule_type, query->schedule_value,
                                           deps.clock(), query->count, deps.cron_zone);
  if (!due.ok()) return ErrorAnswer(400, due.error());
  json::Writer w;
  w.BeginObject().Key("next").BeginArray();
  bool changes = false;
  for (const scheduler::DueTime& d : *due) {
    w.String(timeutil::FormatRFC3339(d.at, deps.zone));
    // Noted during the first pass because the writer emits in order: the `next` array must be
    // closed before it is known whether `clockChanges` follows.
    changes = changes || d.change != cron::ClockChange::kNone;
  }
  w.EndArray();
  // Only where a change of the clock touches the listed times, so that other answers keep
  // their shape.
  if (changes) {
    w.Key("clockChanges").BeginArray();
    for (const scheduler::DueTime& d : *due) {
      if (d.change == cron::ClockChange::kNone) continue;
      // Written with the same zone as in `next`, so the text equals that of the list entry and a
      // client can match the two.
      w.BeginObject().Key("at").String(timeutil::FormatRFC3339(d.at, deps.zone));
      w.Key("clockChange").String(scheduler::ClockChangeWord(d.change)).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return JSONAnswer(200, w.text());
}

Answer ExecutionStats(const RouterDeps& deps, const Call& call) {
  // Read once and used for both parsing and counting. With a second, later reading the number of
  // buckets could exceed the limit that ParseStatsQuery has just checked.
  const absl::Time now = deps.clock();
  auto query = ParseStatsQuery(call.query, now);
  if (!query.ok()) return ErrorAnswer(400, query.error());
  // The job filter is applied here alone; CountInBuckets counts whatever it is handed, whichever
  // job it belongs to.
  auto execs = deps.execution_store->CreatedSince(call.ctx, query->since, query->job_id);
  if (!execs.ok()) return ErrorAnswer(500, execs.error());
  return JSONAnswer(200, StatsJSON(CountInBuckets(*query, now, *execs), deps.zone));
}

}  // namespace sc::router
