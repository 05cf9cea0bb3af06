// HTTP dates (RFC 9110 section 5.6.7): the form written in Date and Last-Modified, the three
// forms a recipient accepts, and the text of now that a server writes in every answer's head.
//
// Pure functions, safe for concurrent use; HttpDateNow keeps its text per thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace sc {

// The HTTP date form "Mon, 02 Jan 2006 15:04:05 GMT" (always UTC, whole seconds).
std::string FormatHttpDate(absl::Time t);
// Parses the three date forms HTTP/1.1 accepts (IMF-fixdate, RFC 850, asctime).
std::optional<absl::Time> ParseHttpDate(std::string_view s);

// The Date field's value now, formatted at most once a second on each thread that asks (inline:
// a server writes one for every answer). The text is good until the thread's next call.
inline const std::string& HttpDateNow() {
  thread_local int64_t second = std::numeric_limits<int64_t>::min();
  thread_local std::string text;
  const int64_t now = absl::ToUnixSeconds(absl::Now());  // floored to its second
  if (now != second) {
    text = FormatHttpDate(absl::FromUnixSeconds(now));
    second = now;
  }
  return text;
}

}  // namespace sc
