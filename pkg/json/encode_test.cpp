/*
 * Pins the exact bytes the JSON writer produces, from single numbers and string literals up to
 * whole values, raw text and the piecewise Writer. Nearly every test is a table of inputs and
 * wanted texts, with a trace naming the failing row. Where a function appends, the output string
 * usually starts with a marker, so a call that overwrites it, or leaves half a result behind after
 * an error, is caught. The sorting test goes through Parse first, so its wanted texts reflect
 * decoding as well as encoding.
 */
#include "pkg/json/encode.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "pkg/errors/testing.h"
#include "pkg/json/parse.h"

namespace sc::json {
namespace {

// The rows sit on both sides of the two switches of notation: 9.999999999999999e20 is still
// written in full while 1e21 gets an exponent, and 1e-6 is plain while 9.99e-7 is not. The literal
// 9007199254740993.0 is 2^53 + 1, which no double holds, so it is already 9007199254740992 before
// AppendNumber sees it.
TEST(AppendNumberTest, GoShortestForm) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {12345678.9, "12345678.9"},
      {1700000000123, "1700000000123"},  // a millisecond time stamp keeps every digit
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},  // shortest digits, zero padded
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {0.000001234, "0.000001234"},
      {2.5e-5, "0.000025"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1.2345e-100, "1.2345e-100"},
      {5e-324, "5e-324"},
      {DBL_MIN, "2.2250738585072014e-308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The marker proves that the number is added behind existing text: for 0.1 the string must end
    // up as "x0.1".
    std::string out = "x";
    ASSERT_OK(AppendNumber(&out, c.value));
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendNumberTest, NonFiniteIsAnError) {
  struct Case {
    double value;
    std::string error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string out;
    Error err = AppendNumber(&out, c.value);
    EXPECT_EQ(err.message(), c.error);
    // Inside a value the whole encoding fails and leaves the output as it was.
    std::string doc = "prefix";
    // The bad number comes after a good element, so an encoder that writes as it goes has "[1," to
    // take back before it returns the error.
    EXPECT_EQ(AppendCompact(&doc, Value(Value::Array{1, c.value})).message(), c.error);
    EXPECT_EQ(doc, "prefix");
  }
}

TEST(QuoteTest, EscapesAsGoWithHtmlEscaping) {
  struct Case {
    // A std::string rather than a character pointer, because one row holds a zero byte: given its
    // length of 3 it keeps "a", NUL and "b", where a pointer would end after "a".
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
    std::string out = "[";
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, "[" + c.want);
  }
}

TEST(MarshalTest, SortsMembersAtEveryLevel) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"b":1})"},
      {R"( { "z" : [ { "y" : null , "x" : true } , "s" ] , "a" : { "d" : {}, "c" : [] } } )",
       R"({"a":{"c":[],"d":{}},"z":[{"x":true,"y":null},"s"]})"},
      {R"({"url":"http://new/a.png","size":12})", R"({"size":12,"url":"http://new/a.png"})"},
      {R"({"é":1,"z":2,"\u00e9":3})", "{\"z\":2,\"\xc3\xa9\":3}"},
      {R"({"t":1.0,"u":1E2,"v":-0.0,"w":1e-7,"x":123456789012345678901234567890})",
       R"({"t":1,"u":100,"v":-0,"w":1e-7,"x":1.2345678901234568e+29})"},
      // Decoding already turned a lone surrogate or a bad byte into a real U+FFFD.
      {R"(["<>&","\u2028","\ud800"])", "[\"\\u003c\\u003e\\u0026\",\"\\u2028\",\"\xef\xbf\xbd\"]"},
      {"\"\xff\"", "\"\xef\xbf\xbd\""},
      {"null", "null"},
      {"false", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = Parse(c.in);
    ASSERT_OK(v) << v.error().message();
    Result<std::string> out = Marshal(*v);
    ASSERT_OK(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(MarshalTest, BuiltValues) {
  Object params{{"limit", 10}, {"mode", "dry-run"}};
  // Set last but written first, since "extra" sorts before "limit" and "mode"; the order of
  // insertion has no effect on the output.
  params.Set("extra", Value::Array{true, nullptr, 0.5});
  EXPECT_EQ(Marshal(params).value(), R"({"extra":[true,null,0.5],"limit":10,"mode":"dry-run"})");
  EXPECT_EQ(Marshal(Value()).value(), "null");
  EXPECT_EQ(Marshal(Value(int64_t{-42})).value(), "-42");
}

TEST(AppendCompactedTest, CompactsRawJson) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , 2 ] , "b" : "x y" } )", R"({"a":[1,2],"b":"x y"})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},  // order kept, unlike a generic value
      {"\"<\xe2\x80\xa8>&\"", R"("\u003c\u2028\u003e\u0026")"},
      {R"("\" \\ ")", R"("\" \\ ")"},
      {"\"\xff\"", "\"\xff\""},  // invalid UTF-8 passes through, as in Go
      {"1.50", "1.50"},          // numbers keep their text
      {"", ""},
      {"{", ""},
      {"[1,]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Some refused rows fail late: "[1,]" is good up to its last byte. The marker must still stand
    // alone afterwards, so nothing of the good part may remain.
    std::string out = "=";
    Error err = AppendCompacted(&out, c.in);
    // Valid JSON never compacts to nothing, so an empty wanted text is free to mean refusal.
    if (c.want.empty()) {
      EXPECT_FALSE(err.ok());
      EXPECT_EQ(out, "=");
    } else {
      ASSERT_OK(err) << err.message();
      EXPECT_EQ(out, "=" + c.want);
    }
  }
}

TEST(WriterTest, WritesRecordsInOrder) {
  Writer w;
  w.BeginObject();
  w.Key("id").String("65f0c0ffee");
  // This is -(2^53 + 1), which a double would round to -9007199254740992; the exact digits show
  // that Int does not pass through a double.
  w.Key("durationMs").Int(-9007199254740993);
  w.Key("ratio").Double(0.5);
  w.Key("ok").Bool(true);
  w.Key("none").Null();
  // Raw keeps "b" before "a" and only drops white space and escapes "<", while Any below sorts its
  // members, turning y, x into x, y.
  w.Key("params").Raw(R"( {"b" : 1, "a" : "<"} )");
  w.Key("empty").Raw("");
  w.Key("sorted").Any(Object{{"y", 1}, {"x", 2}});
  // The empty containers are elements like any other, so the comma before each must come from the
  // enclosing array's state, which has to be intact again after an inner end. The last call closes
  // the inner object only; the list is still open.
  w.Key("list").BeginArray().String("a&b").BeginArray().EndArray().BeginObject().EndObject();
  w.EndArray();
  w.EndObject();
  // Finish can only be called on an rvalue, hence the move; the writer is not used again
  // afterwards.
  Result<std::string> out = std::move(w).Finish();
  ASSERT_OK(out) << out.error().message();
  EXPECT_EQ(*out,
            R"({"id":"65f0c0ffee","durationMs":-9007199254740993,"ratio":0.5,"ok":true,)"
            R"("none":null,"params":{"b":1,"a":"\u003c"},"empty":null,"sorted":{"x":2,"y":1},)"
            R"("list":["a\u0026b",[],{}]})");
}

// A misuse does not interrupt the chain of calls: the later calls still run, and the failure must
// show in Finish. The rows "unclosed" and "nothing written" contain no misplaced call at all, so
// only the checks at the end can refuse them.
TEST(WriterTest, RecordsMisuseAndBadValues) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; each row gets a
    // fresh Writer, so no error carries over.
    void (*write)(Writer&);
  };
  const Case cases[] = {
      {"value without a name", [](Writer& w) { w.BeginObject().String("x").EndObject(); }},
      {"name without a value", [](Writer& w) { w.BeginObject().Key("a").EndObject(); }},
      {"name in an array", [](Writer& w) { w.BeginArray().Key("a").Int(1).EndArray(); }},
      {"unbalanced end", [](Writer& w) { w.BeginArray().EndObject(); }},
      {"unclosed", [](Writer& w) { w.BeginArray().Int(1); }},
      {"two top-level values", [](Writer& w) { w.Int(1).Int(2); }},
      {"nothing written", [](Writer&) {}},
      {"NaN", [](Writer& w) { w.BeginArray().Double(std::nan("")).EndArray(); }},
      {"invalid raw", [](Writer& w) { w.BeginArray().Raw("{").EndArray(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.write(w);
    EXPECT_FALSE(std::move(w).Finish().ok());
  }
}

}  // namespace
}  // namespace sc::json
