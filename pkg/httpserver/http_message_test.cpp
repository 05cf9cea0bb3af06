/*
 * Exercises header lists with and without a block, then query and path decoding. The list tests
 * build one list step by step, so each expectation depends on the edits before it. The decoding
 * tests use tables and single calls, with malformed input expected to cost one query pair but to
 * fail a whole path.
 */
#include "pkg/httpserver/http_message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sc {
namespace {

TEST(HttpHeadersTest, LookupIgnoresCaseAndKeepsOrder) {
  HttpHeaders h;
  h.Add("Content-Type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));

  // Set replaces every field of the name in the place of the first one.
  h.Add("After", "z");
  // Four fields become three: both spellings of x-multi give way to one, which stays ahead of
  // After and takes the new spelling.
  h.Set("X-MULTI", "3");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "Content-Type");
  EXPECT_EQ(h.fields()[1].name, "X-MULTI");
  EXPECT_EQ(h.fields()[1].value, "3");
  EXPECT_EQ(h.fields()[2].name, "After");

  h.Set("New", "n");
  EXPECT_EQ(h.fields().back().name, "New");
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // X-MULTI, After and New remain.
  EXPECT_EQ(h.size(), 3u);
}

// A block's fields are looked up after the list's own, travel with copies of the list, and are
// made only of fields that are safe to write as they stand.
TEST(HttpHeadersTest, BlockOfFixedFields) {
  // Static because a list keeps only a pointer to its block, which must outlive the list and its
  // copies.
  static const HttpHeaders::Block kBlock({{"X-Fixed", "f"}, {"X-Multi", "block"}});
  EXPECT_EQ(kBlock.text(), "X-Fixed: f\r\nX-Multi: block\r\n");
  HttpHeaders h;
  h.Add("X-Multi", "own");
  h.SetBlock(&kBlock);
  EXPECT_TRUE(h.Has("x-fixed"));
  EXPECT_EQ(h.Get("X-FIXED"), "f");
  EXPECT_EQ(h.Get("X-Multi"), "own");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string_view>{"own", "block"}));
  EXPECT_EQ(h.fields().size(), 1u) << "the block's fields are not the list's own";
  // One own field plus two from the block; X-Multi counts twice, since size does not merge equal
  // names.
  EXPECT_EQ(h.size(), 3u);
  h.Del("X-Fixed");
  EXPECT_TRUE(h.Has("X-Fixed")) << "Del leaves the block alone";
  const HttpHeaders copy = h;
  // The copy shares the block by address, so detaching it from h below leaves the copy's pointer
  // alone.
  EXPECT_EQ(copy.block(), &kBlock);
  h.SetBlock(nullptr);
  EXPECT_FALSE(h.Has("X-Fixed"));

  // Each row has one field and a single reason to be refused: a bad name, a bad value, or a name
  // the server writes itself. The lower-case connection shows that those names match in any case.
  // The NUL value needs its length spelled out, or the string would end at "a".
  const std::vector<HttpHeaders::Field> bad[] = {
      {{"Bad Name", "x"}},
      {{"", "x"}},
      {{"X-Split", "a\r\nInjected: yes"}},
      {{"X-Nul", std::string("a\0b", 3)}},
      {{"Content-Length", "5"}},
      {{"connection", "close"}},
      {{"Date", "x"}},
      {{"Transfer-Encoding", "chunked"}},
  };
  for (const auto& fields : bad) {
    EXPECT_THROW(HttpHeaders::Block{fields}, std::invalid_argument) << fields.front().name;
  }
}

TEST(HttpQueryTest, ParsesLikeGo) {
  struct Case {
    std::string raw;
    HttpQuery want;
  };
  // A bad pair is dropped alone and its neighbour ok=1 survives. In the semicolon row the whole
  // text up to the ampersand is one pair, so x=2 goes with it. A name without an equals sign still
  // counts, with an empty value.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1&a=2&a", {{"a", {"1", "2", ""}}}},
      {"q=two+words&p=%2Fx%3D", {{"q", {"two words"}}, {"p", {"/x="}}}},
      {"k%20ey=v", {{"k ey", {"v"}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"bad=%zz&ok=1", {{"ok", {"1"}}}},
      {"trunc=%4&ok=1", {{"ok", {"1"}}}},
      {"semi=1;x=2&ok=1", {{"ok", {"1"}}}},
      {"eq=a=b", {{"eq", {"a=b"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQuery(c.raw), c.want);
  }
  HttpRequest r;
  r.raw_query = "x=1&x=2";
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("y"), "");
}

TEST(HttpQueryTest, PathUnescapeKeepsPlus) {
  EXPECT_EQ(UnescapePath("/a+b/%41"), "/a+b/A");
  EXPECT_EQ(UnescapeQueryComponent("a+b%41"), "a bA");
  // The three failures differ: no digits after the percent sign, one digit, and a first digit that
  // is not hexadecimal.
  EXPECT_EQ(UnescapePath("/bad%"), std::nullopt);
  EXPECT_EQ(UnescapePath("/bad%4"), std::nullopt);
  EXPECT_EQ(UnescapePath("/bad%g1"), std::nullopt);
}

}  // namespace
}  // namespace sc
