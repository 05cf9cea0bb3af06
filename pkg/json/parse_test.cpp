/*
 * Pins which texts the parser accepts, how it words its refusals and which values it builds. Valid
 * and CheckValid are tested on syntax alone, while Parse is also held to the limits that apply
 * only to values, such as the range of a double and 1000 levels of nesting. The last tests turn to
 * neighbours the parser relies on or feeds: Marshal's own depth limit and the sorted, unique names
 * of Object.
 */
#include "pkg/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "pkg/errors/testing.h"
#include "pkg/json/encode.h"

namespace sc::json {
namespace {

// Puts `inner` inside `depth` copies of the opening and closing text. Nested(2, "[", "", "]")
// gives "[[]]", and with `{"a":` around "1" it gives {"a":{"a":1}}. An empty `inner` makes valid
// JSON only for arrays, because an object's member name needs a value.
std::string Nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s.append(open);
  s.append(inner);
  for (size_t i = 0; i < depth; ++i) s.append(close);
  return s;
}

// Pairs of rows mark the limits: 10000 levels pass and 10001 do not, for arrays and objects alike.
// Being valid does not mean that Parse succeeds: 1e400 passes here and is refused as a number too
// large in the next test.
TEST(ValidTest, AcceptsWhatGoAccepts) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"null", true},
      {" true ", true},
      {"false", true},
      {"0", true},
      {"-0", true},
      {"-0.5e+10", true},
      {"1E-2", true},
      {"1e400", true},  // syntax only: the range is the decoder's business
      {"01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1e", false},
      {"-", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {R"("")", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true},
      {R"("\ud800")", true},  // a lone surrogate escape is accepted, as by Go
      {R"("\udc00\ud800")", true},
      {"\"\xff\xfe\xed\xa0\x80\"", true},  // bytes >= 0x80 are not checked
      {"\"a\x01\"", false},
      {"\"tab\there\"", false},
      {"\"\x7f\"", true},
      {R"("\x")", false},
      {R"("\u12g4")", false},
      {R"("\U0041")", false},
      {R"("abc)", false},
      {"'a'", false},
      {"[]", true},
      {"[ 1 , [ ] , { } ]", true},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{}", true},
      {R"({"a":1,"a":2})", true},
      {R"({"a" : {"b" : [null]}})", true},
      {R"({"a":1,})", false},
      {R"({a:1})", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {"{1:2}", false},
      {"1 2", false},
      {"{} {}", false},
      {"nul", false},
      {"truex", false},
      {"\xef\xbb\xbf{}", false},  // no byte order mark
      {Nested(10000, "[", "", "]"), true},
      {Nested(10001, "[", "", "]"), false},
      {Nested(10000, R"({"a":)", "1", "}"), true},
      {Nested(10001, R"({"a":)", "1", "}"), false},
  };
  for (const Case& c : cases) {
    // The deeply nested rows are 20000 bytes and longer, so the trace shows only their start.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(Valid(c.text), c.valid);
    EXPECT_EQ(CheckValid(c.text).ok(), c.valid);
  }
}

// Input that stops inside a number, a literal or an escape is reported as if a space followed, so
// "1." complains about ' ', whereas an open container or string gives "unexpected end of JSON
// input". "01" fails after the top-level value because 0 is already a complete number. A byte from
// 0x80 up is named as the code point of the same number: 0xff appears as U+00FF, in UTF-8.
TEST(ParseTest, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {R"({"a":1}x)", "invalid character 'x' after top-level value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\n\"", "invalid character '\\n' in string literal"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b"})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {Nested(10001, "[", "", "]"), "invalid character '[' exceeded max depth"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[0, -1E+309]", "json: cannot unmarshal number -1E+309 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(ParseTest, BlankInputIsTheEofSentinel) {
  for (std::string_view text : {"", "   ", "\r\n"}) {
    SCOPED_TRACE(text);
    Result<Value> v = Parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(Is(v.error(), kEOF));
  }
  // This input also ends too soon, but a value has begun. It must not match kEOF, or a caller that
  // accepts an empty body would take a truncated one for empty.
  Result<Value> truncated = Parse("[");
  ASSERT_FALSE(truncated.ok());
  EXPECT_FALSE(Is(truncated.error(), kEOF));
}

TEST(ParseTest, BuildsGoLikeValues) {
  // Four top-level members but three names, since "b" is repeated with a different kind of value.
  // The number 1e-400 is too small for a double and quietly becomes 0, unlike one that is too
  // large, which is an error.
  Result<Value> v = Parse(R"( {"b": [1, 2.5, "x", true, null, {}], "a": {"z": -0, "y": false},
                               "b": "last wins", "": 1e-400} )");
  ASSERT_OK(v) << v.error().message();
  ASSERT_TRUE(v->is_object());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  // Members come sorted by name.
  std::vector<std::string> names;
  for (const auto& [name, member] : o) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(*o.Find("b"), Value("last wins"));
  const Value* underflow = o.Find("");
  // Stops the test here when the member is missing, before the pointer is followed.
  ASSERT_NE(underflow, nullptr);
  EXPECT_EQ(underflow->as_number(), 0.0);
  const Value& a = *o.Find("a");
  // Negative zero compares equal to zero, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(a.as_object().Find("z")->as_number()));
  EXPECT_EQ(*a.as_object().Find("y"), Value(false));

  Result<Value> arr = Parse(R"([1, 2.5, "x", true, null, {}, []])");
  ASSERT_OK(arr);
  EXPECT_EQ(*arr, Value(Value::Array{1, 2.5, "x", true, nullptr, Object(), Value::Array()}));
}

TEST(ParseTest, NumbersAreDoubles) {
  struct Case {
    std::string text;
    double want;
  };
  // 9007199254740993 lies exactly between two doubles and goes to the even one, 9007199254740992.
  // 2.5e-324 is a little over half of the smallest positive double, so it rounds up to 5e-324 and
  // not down to zero.
  const Case cases[] = {
      {"9007199254740993", 9007199254740992.0},  // beyond 2^53: rounded
      {"1700000000123", 1700000000123.0},
      {"0.1", 0.1},
      {"-2.5E-3", -0.0025},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"2.5e-324", 5e-324},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_OK(v) << v.error().message();
    // An exact comparison, because a result that is off by one unit in the last place is already
    // wrong.
    EXPECT_EQ(v->as_number(), c.want);
  }
}

TEST(ParseTest, StringsDecodeLikeGo) {
  struct Case {
    std::string text;
    std::string want;
  };
  // One wanted text is split into two literals because "A" is a hex digit and would otherwise be
  // read as part of the \xbd before it.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      // Unpaired surrogates become U+FFFD; the escape after a lone high one is kept.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Each invalid UTF-8 byte becomes U+FFFD; valid sequences pass unchanged.
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x8f\xbf\xbf \xef\xbf\xbd \x7f\"", "\xf4\x8f\xbf\xbf \xef\xbf\xbd \x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_OK(v) << v.error().message();
    EXPECT_EQ(v->as_string(), c.want);
  }
}

TEST(ParseTest, DepthLimits) {
  // The deepest generic value accepted is parsed, written and destroyed on an ordinary thread.
  const std::string arrays = Nested(1000, "[", "", "]");
  // Both texts are already compact and have one member per object, so writing the parsed value
  // must give back the same bytes.
  const std::string objects = Nested(1000, R"({"k":)", "null", "}");
  for (const std::string* text : {&arrays, &objects}) {
    std::string written;
    // Copying, comparing, writing and destroying the value all happen inside the thread, so it is
    // the thread's stack that has to hold the work for 1000 levels. Each early return leaves
    // `written` empty, which then fails the comparison outside.
    std::thread t([&] {
      Result<Value> v = Parse(*text);
      if (!v.ok()) return;
      Value copy = *v;
      if (!(copy == *v)) return;
      Result<std::string> out = Marshal(copy);
      if (out.ok()) written = *out;
    });
    // The join must come before `written` is read, since the thread fills it through a reference.
    t.join();
    EXPECT_EQ(written, *text);
  }

  struct Case {
    std::string text;
    std::string error;
  };
  // The character named is the one that opens the level too many, '[' or '{'. In the last row 1001
  // levels are too deep for a value but fine as syntax; the whole text is checked before anything
  // is built, so the stray "x" is what gets reported.
  const Case cases[] = {
      {Nested(1001, "[", "", "]"), "invalid character '[' exceeded max depth"},
      {Nested(1001, R"({"k":)", "1", "}"), "invalid character '{' exceeded max depth"},
      // Past the depth that Valid accepts, the syntax error comes first.
      {Nested(10001, "[", "", "]"), "invalid character '[' exceeded max depth"},
      {Nested(1001, "[", "", "]") + "x", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(MarshalTest, RefusesValuesNestedTooDeep) {
  // Built from the inside out, starting with null, because Parse would refuse 1001 levels and
  // Marshal could not be tested on them.
  Value v;
  for (int i = 0; i < 1001; ++i) {
    Value::Array wrapper;
    // Moves the value built so far into its new wrapper. An initializer list would copy it, and
    // with it all the inner levels, on every round.
    wrapper.push_back(std::move(v));
    v = Value(std::move(wrapper));
  }
  Result<std::string> out = Marshal(v);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "json: exceeded max depth");
}

TEST(ObjectTest, KeepsNamesSortedAndUnique) {
  // Out of order and with repeats: the later entry wins, so "a" goes from 2 to 5 and "b" from 1 to
  // 3, leaving three members.
  Object o = Object::FromMembers({{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}});
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(*o.Find("a"), Value(5));
  EXPECT_EQ(*o.Find("b"), Value(3));
  // Set covers two cases here: "B" is a new name, distinct from "b", and goes to its sorted place,
  // while "a" already exists and only has its value replaced.
  o.Set("B", "upper");
  o.Set("a", "replaced");
  // Erase tells whether the name was there, so the same call must answer differently the second
  // time.
  EXPECT_TRUE(o.Erase("c"));
  EXPECT_FALSE(o.Erase("c"));
  EXPECT_EQ(o.Find("missing"), nullptr);
  std::string order;
  for (const auto& [name, value] : o) order += name;
  EXPECT_EQ(order, "Bab");  // byte order: upper case first
  EXPECT_EQ(*o.Find("a"), Value("replaced"));
}

}  // namespace
}  // namespace sc::json
