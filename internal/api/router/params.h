// The parameters of a manual run: the request's `params` laid over the job's default parameters.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace sc::router {

// Merges a run's parameters. `defaultParams` is the job's stored text, `params` the raw JSON of
// the request's member (empty when the request has none). The result is empty (no parameters),
// one of the two texts byte for byte, or, when both are JSON objects, their top-level union with
// the request's members winning, written as compact JSON with members sorted at every level.
// Fails with "params must be valid JSON" or "defaultParams must be valid JSON".
Result<std::string> mergeExecutionParams(std::string_view defaultParams, std::string_view params);

}  // namespace sc::router
