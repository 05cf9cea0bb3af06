// The console's two reading aids: the due times a schedule would give, and the execution
// history counted in time buckets. The query parsing and the counting are plain functions, so
// that they are tested without stores.
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/object_id.h"
#include "pkg/errors/errors.h"

namespace sc::router {

using QueryParams = std::map<std::string, std::vector<std::string>>;

inline constexpr int kMaxPreviewCount = 50;
inline constexpr int kDefaultPreviewCount = 5;

struct PreviewQuery {
  std::string schedule_type;
  std::string schedule_value;
  int count = kDefaultPreviewCount;
};

// `scheduleType`, `scheduleValue` and `count` (1 to 50, default 5); the schedule itself is
// judged by the worker's rules. Fails with "invalid count: must be a whole number from 1 to 50".
Result<PreviewQuery> ParsePreviewQuery(const QueryParams& query);

// The most buckets one answer holds.
inline constexpr int64_t kMaxStatsBuckets = 1000;

struct StatsQuery {
  absl::Time since;
  absl::Duration bucket = absl::Hours(1);
  std::optional<model::ObjectID> job_id;
};

// `since` (RFC 3339, required, not after `now`), `bucket` (Go duration text, positive, default
// 1h; at most kMaxStatsBuckets buckets from `since` to `now`) and `jobId`. Fails with a text
// that names the parameter, for a 400 answer.
Result<StatsQuery> ParseStatsQuery(const QueryParams& query, absl::Time now);

struct StatsBucket {
  absl::Time start;
  int64_t success = 0;
  int64_t failed = 0;
  int64_t running = 0;
  // Durations of the bucket's finished runs (start to finish), by nearest rank; none without any.
  std::optional<int64_t> p50_ms;
  std::optional<int64_t> p95_ms;
};

// The buckets from `since` up to `now` (the last one may reach past it), each execution counted
// in the bucket of its creation time; executions outside that span are ignored.
std::vector<StatsBucket> CountInBuckets(const StatsQuery& query, absl::Time now,
                                        const std::vector<model::JobExecution>& execs);

// {"buckets":[{"start","counts":{"success","failed","running"},"p50Ms","p95Ms"},...]}; a
// percentile of a bucket without finished runs is null.
std::string StatsJSON(const std::vector<StatsBucket>& buckets, const absl::TimeZone& zone);

}  // namespace sc::router
