// The heads the server writes itself, private to the server's sources: an answer's head around
// the fields its handler set, the whole refusal of a request the server turns away, and the
// interim "100 Continue".
#pragma once

#include <string>
#include <string_view>

#include "pkg/httpserver/responder.h"

namespace sc::httpserver::internal {

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The head of an answer: status line, the answer's own fields, then Date, Content-Length and
// Connection, which are ours alone.
std::string AnswerHead(const HttpAnswer& answer, bool keep_alive, bool http10);

// The whole answer that the server itself gives a request it refuses (a limit, a malformed
// request, no room for another connection): plain text, and the connection closes after it.
std::string RefusalText(int status);

}  // namespace sc::httpserver::internal
