// Lexical layer shared by the parser, the record decoder and the compactor, and used by code that
// edits valid JSON text in place (the masking of secret parameters); not part of the package's
// general interface.
//
// The scanner accepts exactly what Go's encoding/json scanner accepts (bytes >= 0x80 in strings
// are not checked, lone surrogate escapes are allowed, nesting is limited to kMaxDepth) and words
// its errors the same way. The other helpers assume text that the scanner has accepted.
// Stateless functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/json/value.h"

namespace sc::json::internal {

// Deepest nesting of arrays and objects accepted, as in Go's scanner.
inline constexpr size_t kMaxDepth = 10000;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// Where and why a scan failed.
struct SyntaxFailure {
  bool failed = false;
  // The offending byte, or -1 when the input ended.
  int byte = 0;
  // What the scanner was doing ("after object key"); empty for a plain early end of input.
  std::string context;

  // "invalid character 'x' <context>" or "unexpected end of JSON input".
  Error ToError() const;
};

// Checks that `s` holds exactly one JSON value with optional surrounding white space.
[[nodiscard]] SyntaxFailure Scan(std::string_view s);

// Position just past the value that starts at `pos` (scanned text only).
[[nodiscard]] size_t SkipValue(std::string_view s, size_t pos);

// Decodes the string literal whose opening quote is at `pos` into `out` (replacing its content)
// and returns the position past the closing quote. Invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD.
size_t Unquote(std::string_view s, size_t pos, std::string* out);

// Position just past the number literal that starts at `pos`.
[[nodiscard]] size_t NumberEnd(std::string_view s, size_t pos);

// Converts a number literal to the nearest double; false when its magnitude is too large for one.
// Literals too small for a double become zero of their sign.
[[nodiscard]] bool ParseDouble(std::string_view literal, double* out);

// Deepest nesting of arrays and objects in a generic Value. Lower than kMaxDepth because values
// are copied, compared, destroyed and walked recursively (here and by their users), and a
// thread's stack must hold that many levels even in a sanitizer build.
inline constexpr size_t kMaxValueDepth = 1000;

// Why BuildValue failed.
struct BuildFailure {
  // The first number literal too large for a double, if any.
  std::string bad_number;
  // '[' or '{' when nesting went past kMaxValueDepth, else 0.
  char too_deep = 0;

  // The error to report: the depth, else the number, as Go words its type errors when `field`
  // (the record's name and the member's path, "Rec.params") is given.
  Error ToError(std::string_view field = {}) const;
};

// Builds the generic value that starts at `pos` of scanned text and returns the position past it.
// On a number too large for a double it goes on with null in that number's place, as Go does,
// and fails at the end (returns std::string::npos) with `*out` set. On nesting past
// kMaxValueDepth it stops at once with `*out` untouched. Works without recursion.
size_t BuildValue(std::string_view s, size_t pos, Value* out, BuildFailure* failure);

// Decodes one UTF-8 sequence at `pos` with the rules of Go's utf8.DecodeRune: returns the code
// point and sets `*width`, or returns -1 with `*width` 1 for an invalid or truncated sequence
// (overlong forms and encoded surrogates included).
int DecodeRune(std::string_view s, size_t pos, size_t* width);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string* out, int r);

// A byte as error texts quote it: 'x', '\n', '\x01', '\''.
std::string QuoteByte(unsigned char c);

}  // namespace sc::json::internal
