/*
 * Builds response heads in which the fields governing body length and connection reuse come from
 * content_length and the caller's flags rather than from the handler's own fields, and whole
 * refusals that announce the connection's close.
 */
#include "pkg/httpserver/answer_head.h"

#include <cstddef>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "pkg/httpserver/http_date.h"
#include "pkg/httpserver/http_head.h"

namespace sc::httpserver::internal {

std::string AnswerHead(const HttpAnswer& answer, bool keep_alive, bool http10) {
  size_t size = 128;  // the status line and our own fields
  // The 4 covers ": " and the line break, so "Age" with "10" counts 3 + 2 + 4 = 9 bytes.
  for (const auto& f : answer.headers.fields()) size += f.name.size() + f.value.size() + 4;
  const HttpHeaders::Block* block = answer.headers.block();
  if (block != nullptr) size += block->text().size();
  std::string head;
  head.reserve(size);
  head.append(HttpStatusLine(answer.status));
  bool has_date = false;
  for (const auto& f : answer.headers.fields()) {
    if (!IsHttpFieldName(f.name)) continue;
    // A handler's copy is dropped because a second length or a conflicting Connection could make
    // the client misjudge where the answer ends.
    if (AsciiEqualsIgnoreCase(f.name, "Content-Length") ||
        AsciiEqualsIgnoreCase(f.name, "Transfer-Encoding") ||
        AsciiEqualsIgnoreCase(f.name, "Connection")) {
      continue;
    }
    if (AsciiEqualsIgnoreCase(f.name, "Date")) has_date = true;
    AppendHttpField(head, f.name, f.value);
    head += "\r\n";
  }
  // Checked when it was made, and holds none of the fields written below.
  if (block != nullptr) head += block->text();
  if (!has_date) absl::StrAppend(&head, "Date: ", HttpDateNow(), "\r\n");
  if (answer.content_length) {
    absl::StrAppend(&head, "Content-Length: ", *answer.content_length, "\r\n");
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    // HTTP/1.0 closes by default, so reuse must be announced; HTTP/1.1 keeps the connection
    // without it.
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

std::string RefusalText(int status) {
  // Built first because its size in bytes becomes Content-Length.
  const std::string body = absl::StrCat(status, " ", std::string(HttpStatusText(status)));
  return absl::StrCat(std::string(HttpStatusLine(status)),
                      "Content-Type: text/plain; charset=utf-8\r\n",
                      "Date: ", FormatHttpDate(absl::Now()), "\r\nContent-Length: ", body.size(),
                      "\r\nConnection: close\r\n\r\n", body);
}

}  // namespace sc::httpserver::internal
