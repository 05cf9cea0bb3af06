// The text of an HTTP/1.1 message head that a server and a client write alike: reason phrases
// and status lines, header field lines, and the check that a field name is a token. Apart from
// the server (no asio, no requests), so that an HTTP client uses it without linking the server.
//
// Pure functions, safe for concurrent use; the status line of an unusual code is kept per thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"

namespace sc {

// Compares two texts without regard to ASCII letter case.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// The reason phrase for a status code ("Not Found"); "" for codes without one.
std::string_view HttpStatusText(int code);

// "HTTP/1.1 404 Not Found\r\n"; "status code N" stands in for a missing reason phrase. Made
// without allocating for a three-digit code (the lines are made once); the view of another
// code's line is good until the thread's next call.
std::string_view HttpStatusLine(int status);

// Whether `c` may appear in a token (RFC 9110 section 5.6.2), which a field name must be.
inline bool IsHttpTokenChar(char c) {
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `name` may be sent as a field name: a non-empty token.
inline bool IsHttpFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

// Appends the field line "name: value" without its line end. Line breaks inside the value
// become spaces, since they would start a field of their own.
inline void AppendHttpField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  const size_t from = out.size();
  out.append(value);
  for (size_t i = out.find_first_of("\r\n", from); i != std::string::npos;
       i = out.find_first_of("\r\n", i + 1)) {
    out[i] = ' ';
  }
}

// The field line "name: value" alone, as a client library takes its extra header fields.
inline std::string HttpField(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 2);
  AppendHttpField(line, name, value);
  return line;
}

namespace httphead::internal {
using StatusLines = std::array<std::string, 600>;
StatusLines MakeStatusLines();
std::string_view OtherStatusLine(int status);
}  // namespace httphead::internal

// Inline: a server writes one for every answer.
inline std::string_view HttpStatusLine(int status) {
  static const httphead::internal::StatusLines kLines = httphead::internal::MakeStatusLines();
  if (status >= 100 && status < 600) return kLines[static_cast<size_t>(status)];
  return httphead::internal::OtherStatusLine(status);
}

}  // namespace sc
