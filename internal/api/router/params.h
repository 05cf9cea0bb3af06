// The parameters of a manual run (the request's `params` laid over the job's default parameters)
// and of a page of the execution history (from the query).
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/model/job_execution.h"
#include "pkg/errors/errors.h"

namespace sc::router {

// Merges a run's parameters. `defaultParams` is the job's stored text, `params` the raw JSON of
// the request's member (empty when the request has none). The result is empty (no parameters),
// one of the two texts byte for byte, or, when both are JSON objects, their top-level union with
// the request's members winning, written as compact JSON with members sorted at every level.
// Fails with "params must be valid JSON" or "defaultParams must be valid JSON".
Result<std::string> MergeExecutionParams(std::string_view default_params, std::string_view params);

// The largest page of the execution history, and the page size when none is asked for.
inline constexpr int64_t kMaxExecutionPage = 500;
inline constexpr int64_t kDefaultExecutionPage = 50;

// The execution history's paging and filters from the query parameters `limit`, `before`,
// `jobId`, `status`, `trigger` (schedule or manual), `from` and `to` (RFC 3339 times: created at
// or after `from`, before `to`): none when the query has none of them (the whole list, as without
// paging); otherwise the page, `limit` 50 unless given. An empty value leaves that filter off.
// Only the first value of a parameter counts. A bad value fails with a text for a 400 answer.
Result<std::optional<model::ExecutionQuery>> ParseExecutionQuery(
    const std::map<std::string, std::vector<std::string>>& query);

}  // namespace sc::router
