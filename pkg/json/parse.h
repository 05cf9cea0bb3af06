// Reading JSON text: validity tests and decoding into generic values.
//
// The rules are those of Go's encoding/json, whose behaviour the stored data and the API's
// answers follow: the same inputs are accepted, numbers become doubles, a repeated object member
// keeps its last value, invalid UTF-8 in strings becomes U+FFFD, and syntax errors are worded
// like Go's ("invalid character 'x' after object key", "unexpected end of JSON input").
// Nesting deeper than 10000 arrays and objects is invalid, as in Go; a generic Value holds at most
// 1000 levels, so that the recursive work done on values (copies, comparisons, rewrites) stays
// within a thread's stack. Stateless; safe for concurrent use.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/json/value.h"

namespace sc::json {

// The error for an input that is empty or only white space, worded like Go's io.EOF: a caller
// that accepts an empty body tests for it with `Is(err, kEOF)`.
extern const Error kEOF;  // "EOF"

// Whether `text` is exactly one JSON value with optional white space around it. Bytes >= 0x80
// inside strings are not checked for valid UTF-8, as in Go's Valid.
[[nodiscard]] bool Valid(std::string_view text);

// Like Valid, with the reason for a refusal ("unexpected end of JSON input" for empty input).
[[nodiscard]] Error CheckValid(std::string_view text);

// Decodes one JSON value of any kind. Fails with kEOF for empty or blank input, with a syntax
// error for malformed input or text after the value, with "json: cannot unmarshal number
// <literal> into Go value of type float64" for a number too large for a double, and with
// "invalid character '[' exceeded max depth" for nesting deeper than 1000 levels.
[[nodiscard]] Result<Value> Parse(std::string_view text);

}  // namespace sc::json
