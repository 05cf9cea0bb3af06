/*
 * Pins the exact bytes of status lines and header fields, and which names count as tokens. Status
 * lines for codes 100 to 599 come from a table made once, others from a separate path, so the
 * cases sit on both sides of those bounds. Field lines are checked both alone and appended to a
 * head already begun.
 */
#include "pkg/httpserver/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sc {
namespace {

TEST(HttpStatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(HttpStatusText(404), "Not Found");
  EXPECT_EQ(HttpStatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(HttpStatusText(299), "");
}

TEST(HttpStatusLineTest, ReasonOrStandIn) {
  struct Case {
    int status;
    std::string_view want;
  };
  const Case cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {100, "HTTP/1.1 100 Continue\r\n"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {599, "HTTP/1.1 599 status code 599\r\n"},
      {99, "HTTP/1.1 99 status code 99\r\n"},
      {600, "HTTP/1.1 600 status code 600\r\n"},
      {1000, "HTTP/1.1 1000 status code 1000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(HttpStatusLine(c.status), c.want);
  }
}

TEST(HttpStatusLineTest, ThreeDigitLinesOutliveLaterCalls) {
  // Held across a call that reads the table and one for 1000, which takes the other path; neither
  // may disturb a line of the table.
  const std::string_view ok = HttpStatusLine(200);
  (void)HttpStatusLine(404);
  (void)HttpStatusLine(1000);
  EXPECT_EQ(ok, "HTTP/1.1 200 OK\r\n");
  // Equal addresses show that the line was reused, not built again with the same text.
  EXPECT_EQ(HttpStatusLine(200).data(), ok.data());
}

TEST(HttpFieldTest, NamesMustBeTokens) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // One character outside the token set refuses the whole name, be it a trailing space, a colon or
  // a byte above 127.
  const Case cases[] = {
      {"Content-Type", true},    {"x-amz-meta_1", true},
      {"!#$%&'*+-.^_`|~", true}, {"", false},
      {"Content Type", false},   {"Content-Length ", false},
      {"Host:", false},          {"caf\xc3\xa9", false},
      {"a\r\nb", false},         {"(comment)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHttpFieldName(c.name), c.want);
  }
}

TEST(HttpFieldTest, LineBreaksInValuesBecomeSpaces) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  // Each CR and LF becomes a space of its own, so the length stays the same: LF CR after the colon
  // and its space gives three spaces in a row.
  const Case cases[] = {
      {"text/plain", "X: text/plain"},
      {"", "X: "},
      {"a\r\nInjected: 1", "X: a  Injected: 1"},
      {"\n\r", "X:   "},
      {"tab\tkept", "X: tab\tkept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HttpField("X", c.value), c.want);
    // Appending leaves what the text held before alone, line breaks included.
    std::string head = "HTTP/1.1 200 OK\r\n";
    AppendHttpField(head, "X", c.value);
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n" + std::string(c.want));
  }
}

}  // namespace
}  // namespace sc
