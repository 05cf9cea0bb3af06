// The prefix rule of the URL rewrite job and its application to message contents that may hold
// JSON, at any depth and also inside JSON texts held in strings.
//
// Free functions without state; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/json/value.h"

namespace sc::urlrewrite {

// `newPrefix` followed by what follows `oldPrefix` when `input` begins with `oldPrefix` (byte for
// byte); none when it does not or when either prefix is empty. Only the leading occurrence is
// replaced, and equal prefixes still count as a change.
[[nodiscard]] std::optional<std::string> RewriteStringValue(std::string_view input,
                                                            std::string_view old_prefix,
                                                            std::string_view new_prefix);

// Rewrites a message content. Valid JSON is walked with `rewriteAny` and, when anything changed,
// written again in the compact form with sorted members; content that is not JSON gets the prefix
// rule as a whole. Gives none when nothing changed (the stored bytes stay as they are), and an
// error when the content is neither JSON nor begins with the old prefix, or cannot be encoded.
[[nodiscard]] Result<std::optional<std::string>> RewriteJSONContent(std::string_view input,
                                                                    std::string_view old_prefix,
                                                                    std::string_view new_prefix);

// Rewrites every string of `v` in place: strings holding JSON are rewritten inside and replaced
// by their new encoding, other strings get the prefix rule. Member names are left alone. Whether
// anything changed.
bool RewriteAny(json::Value* v, std::string_view old_prefix, std::string_view new_prefix);

// `prefix` with each of \.+*?()|[]{}^$ preceded by a backslash, for a regular expression that
// matches it literally.
[[nodiscard]] std::string EscapeRegexPrefix(std::string_view prefix);

}  // namespace sc::urlrewrite
