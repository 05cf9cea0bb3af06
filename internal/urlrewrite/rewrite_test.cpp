/*
 * Checks the prefix rule by itself, then its use on message contents and parsed JSON values, and
 * last the escaping that builds the database filters. Expected contents are compared byte for
 * byte, because the encoded text is what an apply run stores. Three outcomes of
 * `RewriteJSONContent` are kept apart: new text, none for an unchanged content, and an error for a
 * content that cannot be handled. The tests share only the two prefixes below.
 */
#include "internal/urlrewrite/rewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/errors/testing.h"

namespace sc::urlrewrite {
namespace {

constexpr std::string_view kOld = "http://old.example/";
// Does not begin with `kOld`, so a rewritten URL no longer matches the old prefix.
constexpr std::string_view kNew = "https://cdn.example/";

TEST(RewriteStringValueTest, LeadingPrefixOnly) {
  struct Case {
    std::string name;
    std::string input, old_prefix, new_prefix;
    std::optional<std::string> want;
  };
  // A result equal to the input still differs from none: equal prefixes yield the text again,
  // while an empty prefix on either side yields none. The last row passes explicit lengths, 14 and
  // 5, because its text contains a NUL that would otherwise end the literal early.
  const Case cases[] = {
      {"prefix then path", "http://old.example/a.png", "http://old.example/", "https://cdn/",
       "https://cdn/a.png"},
      {"value is the prefix itself", "http://old.example/", "http://old.example/", "https://cdn/",
       "https://cdn/"},
      {"only the leading occurrence", "http://old/x?next=http://old/y", "http://old/", "s3://b/",
       "s3://b/x?next=http://old/y"},
      {"occurrence further inside", "see http://old/a", "http://old/", "s3://b/", std::nullopt},
      {"letter case counts", "HTTP://OLD/a", "http://old/", "s3://b/", std::nullopt},
      {"equal prefixes still count", "http://old/a", "http://old/", "http://old/", "http://old/a"},
      {"shorter than the prefix", "http://ol", "http://old/", "s3://b/", std::nullopt},
      {"empty input", "", "http://old/", "s3://b/", std::nullopt},
      {"empty old prefix", "http://old/a", "", "s3://b/", std::nullopt},
      {"empty new prefix", "http://old/a", "http://old/", "", std::nullopt},
      {"bytes after the prefix kept as they are", std::string("http://old/\xff\0z", 14),
       "http://old/", "n/", std::string("n/\xff\0z", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RewriteStringValue(c.input, c.old_prefix, c.new_prefix), c.want);
  }
}

TEST(RewriteJSONContentTest, ExpectedBytes) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> want;  // none: unchanged, no error
  };
  // One changed string causes its enclosing text to be encoded again. In the first row the new
  // `url` also moves `size` to the front and drops the spaces; in the row two strings deep, both
  // enclosing JSON strings are encoded anew around the changed one. Numbers pass through a double,
  // so 12345678901234567890 comes back as 12345678901234567000. Without a change none of this
  // happens, and the odd spacing of `{ "b" : 1, ...` survives.
  const Case cases[] = {
      {"object members sorted, compact", R"({"url": "http://old.example/a.png", "size": 12})",
       R"({"size":12,"url":"https://cdn.example/a.png"})"},
      {"JSON inside a string is rewritten inside and re-encoded sorted",
       R"({"type":"image","payload":"{\"w\": 1, \"url\": \"http://old.example/b.jpg\"}"})",
       R"({"payload":"{\"url\":\"https://cdn.example/b.jpg\",\"w\":1}","type":"image"})"},
      {"JSON two strings deep", R"({"a":"{\"b\":\"{\\\"c\\\":\\\"http://old.example/x\\\"}\"}"})",
       R"({"a":"{\"b\":\"{\\\"c\\\":\\\"https://cdn.example/x\\\"}\"}"})"},
      {"unchanged JSON inside a string keeps its bytes while the outer text is re-encoded",
       R"({"u":"http://old.example/1", "meta":"{ \"k\" : 1 }"})",
       R"({"meta":"{ \"k\" : 1 }","u":"https://cdn.example/1"})"},
      {"numbers from doubles in the shortest form",
       R"({"u":"http://old.example/","ts":1700000000123,"f":0.000001,"g":1e21,"h":1e-7,)"
       R"("z":0,"n":-0,"e":1E2,"p":1.50,"big":12345678901234567890})",
       R"({"big":12345678901234567000,"e":100,"f":0.000001,"g":1e+21,"h":1e-7,"n":-0,"p":1.5,)"
       R"("ts":1700000000123,"u":"https://cdn.example/","z":0})"},
      {"escapes of the compact form",
       "{\"t\":\"<b>&amp;</b>\\t\\\"q\\\" \\\\ \\u0001 \\u001f /\",\"u\":\"http://old.example/"
       "\xe2\x80\xa8\xe2\x80\xa9\"}",
       "{\"t\":\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\\t\\\"q\\\" \\\\ \\u0001 \\u001f /\","
       "\"u\":\"https://cdn.example/\\u2028\\u2029\"}"},
      {"invalid UTF-8 in a changed document becomes U+FFFD",
       "{\"a\":\"x\xffy\",\"u\":\"http://old.example/\"}",
       "{\"a\":\"x\xef\xbf\xbdy\",\"u\":\"https://cdn.example/\"}"},
      {"arrays at any depth",
       R"([["http://old.example/1",2,null,true],{"k":["http://old.example/2"]}])",
       R"([["https://cdn.example/1",2,null,true],{"k":["https://cdn.example/2"]}])"},
      {"a JSON string value", R"("http://old.example/a")", R"("https://cdn.example/a")"},
      {"repeated member keeps its last value",
       R"({"a":"http://old.example/1","a":"http://old.example/2"})",
       R"({"a":"https://cdn.example/2"})"},
      {"white space around the value", " \n{\"u\":\"http://old.example/\"}\t ",
       R"({"u":"https://cdn.example/"})"},
      {"plain text beginning with the prefix", "http://old.example/a.png {not json",
       "https://cdn.example/a.png {not json"},
      {"nothing changes: bytes kept", R"({ "b" : 1,  "a" : "http://other/x" })", std::nullopt},
      {"member names are never rewritten", R"({"http://old.example/k":"v"})", std::nullopt},
      {"prefix inside a string but not leading", R"({"t":"see http://old.example/a"})",
       std::nullopt},
      {"number, true, null", "[1,true,null]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RewriteJSONContent(c.input, kOld, kNew);
    // Stops this test before `*got` is read, since a failed result holds no value.
    ASSERT_OK(got) << got.error().message();
    // A want of none means success without a change, not failure.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RewriteJSONContentTest, ContentLeftAloneWithAnError) {
  // Balanced brackets around a string that could be rewritten, so the 1200 levels of nesting are
  // the only reason for this content to fail.
  std::string deep(1200, '[');
  deep += "\"http://old.example/a\"";
  deep += std::string(1200, ']');
  struct Case {
    std::string name;
    std::string input;
  };
  // None of these inputs begins with the old prefix; if one did, the prefix rule for plain text
  // would rewrite it even though it does not parse as JSON. The last row fails although its `u`
  // could be rewritten, because 1e400 lies beyond the largest double, about 1.8e308.
  const Case cases[] = {
      {"plain text mentioning the prefix later", "see http://old.example/a.png"},
      {"empty", ""},
      {"truncated JSON", R"({"u":"http://old.example/a")"},
      {"nesting beyond what the reader holds", deep},
      {"number too large for a double", R"({"u":"http://old.example/","n":1e400})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RewriteJSONContent(c.input, kOld, kNew);
    // `CollectMsgFieldUpdates` passes over a failed result, so such a content stays stored as it
    // was.
    EXPECT_FALSE(got.ok());
  }
}

TEST(RewriteAnyTest, ReportsWhetherAnythingChanged) {
  // Mixes a string, a number and a nested object in one array, none holding the old prefix, so the
  // walk must report false.
  json::Value v = json::Object{{"a", json::Value::Array{"x", 1.0, json::Object{{"b", "y"}}}}};
  EXPECT_FALSE(RewriteAny(&v, kOld, kNew));
  json::Value copy = v;
  EXPECT_EQ(v, copy);
  // Index 2 is the object in the array, which puts the URL below an object, an array and another
  // object. This single string must be enough to turn the result to true.
  v.as_object().Find("a")->as_array()[2].as_object().Set("c", "http://old.example/z");
  EXPECT_TRUE(RewriteAny(&v, kOld, kNew));
  // Looked up again from the root, which shows that the value was changed in place.
  EXPECT_EQ(v.as_object().Find("a")->as_array()[2].as_object().Find("c")->as_string(),
            "https://cdn.example/z");
}

TEST(EscapeRegexPrefixTest, EscapesEveryMetaCharacter) {
  // The end of the input, `\-`, becomes `\\-`: the backslash is doubled while the dash stays bare,
  // as do the colon and slashes. An unescaped dot would match any character, so a filter for `a.b`
  // would also find `axb`.
  EXPECT_EQ(EscapeRegexPrefix(R"(http://a.b/c+d*e?(f)|[g]{h}^$\-)"),
            R"(http://a\.b/c\+d\*e\?\(f\)\|\[g\]\{h\}\^\$\\-)");
  EXPECT_EQ(EscapeRegexPrefix(""), "");
}

}  // namespace
}  // namespace sc::urlrewrite
