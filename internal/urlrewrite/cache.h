// Deletion of the Redis message-cache entries of the messages that one batch changed.
//
// Stateless functions; each runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/urlrewrite/business_db.h"
#include "internal/urlrewrite/types.h"
#include "pkg/context/context.h"

namespace sc::urlrewrite {

// Finds the message entries that the batch's backups name, builds their cache keys
// "MSG_CACHE:<conversation>:<seq>" and deletes them with one DEL, through the shared client or a
// connection of its own.
[[nodiscard]] Error InvalidateBatchCache(const Context& ctx, const BusinessDatabase& db,
                                         const RedisConfig& redis, const Params& p,
                                         const LogFunc& log);

// The entry position of a path msgs.<n>.msg.<field>: at least four parts, the first "msgs", the
// second a decimal integer (sign and leading zeros allowed). None otherwise.
std::optional<int64_t> ParseMsgFieldIndex(std::string_view path);

// The conversation identifier of a message document key: everything before its last colon, or
// the whole key when it has none or its only colon comes first.
std::string TrimDocIDSuffix(std::string_view doc_id);

// The texts without repeats, each kept at its first occurrence.
std::vector<std::string> DeduplicateStrings(const std::vector<std::string>& in);

}  // namespace sc::urlrewrite
