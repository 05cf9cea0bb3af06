/*
 * Runs JSON texts through one record with a field of every kind, then compares the error message
 * and a one-line dump of the fields with what is expected. The fields start with distinctive
 * values, so the dump shows both what decoding wrote and what it left alone. A table drives most
 * of the checks, each on a fresh record; two smaller tests cover the end-of-input sentinel and
 * presence flags across repeated decoding.
 */
#include "pkg/json/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/errors/testing.h"
#include "pkg/json/encode.h"
#include "pkg/json/parse.h"

namespace sc::json {
namespace {

// Target of the nested binding. Its member k is the one the Kelvin sign case reaches, and its
// record name appears in nested errors such as Inner.in.x.
struct Inner {
  std::string x;
  int64_t k = 0;
};

// A record with one field of every kind, its fields holding values that show whether decoding
// touched them.
struct Rec {
  // Starting from "orig", 7 and 0.5 rather than empty or zero values lets a skipped field be told
  // apart from one that was reset.
  std::string name = "orig";
  bool name_present = false;
  std::string upper;
  bool flag = false;
  int64_t n = 7;
  double f = 0.5;
  // Two elements are enough to show reuse: a shorter array must drop t1, and a null or mismatched
  // element must leave the old string at its index.
  std::vector<std::string> tags = {"t0", "t1"};
  std::string raw;
  bool raw_present = false;
  Value any;
  Inner in{"ix", 1};

  // Binds the members in this order; "name" and "NAME" fold alike, so the order decides which
  // one a differently cased member reaches.
  Error Decode(std::string_view text) {
    // The inner decoder gets its bindings first and is then moved into the outer one; its pointers
    // keep referring to this record's in member. Both decoders are built afresh for each call and
    // end with it, so they cannot outlive the record.
    ObjectDecoder inner("Inner");
    inner.String("x", &in.x).Int64("k", &in.k);
    ObjectDecoder d("Rec");
    d.String("name", &name, &name_present)
        .String("NAME", &upper)
        .Bool("flag", &flag)
        .Int64("n", &n)
        .Double("f", &f)
        .StringArray("tags", &tags)
        .Raw("raw", &raw, &raw_present)
        .Any("any", &any)
        .Record("in", std::move(inner));
    return d.Decode(text);
  }

  // Puts all fields on one line so that a single comparison catches an unexpected change in any of
  // them. An exclamation mark after name or raw means its presence flag is set: "name=a!" is a
  // member that was seen, "name=orig" one that was not.
  std::string Dump() const {
    std::string s = "name=" + name + (name_present ? "!" : "") + " upper=" + upper +
                    " flag=" + (flag ? "1" : "0") + " n=" + std::to_string(n) + " f=";
    (void)AppendNumber(&s, f);
    s += " tags=";
    // Each tag is followed by a comma, so an empty list prints nothing while a list holding one
    // empty string prints a lone comma.
    for (const std::string& t : tags) s += t + ",";
    // Taking value() directly relies on any being encodable; the table leaves only null, small
    // finite numbers, strings and shallow containers there.
    s += " raw=" + raw + (raw_present ? "!" : "") + " any=" + Marshal(any).value() + " in=" + in.x +
         "," + std::to_string(in.k);
    return s;
  }
};

// The dump of a fresh record: "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null
// in=ix,1". Cases that should change nothing are compared with it.
const std::string kUntouched = Rec().Dump();

TEST(ObjectDecoderTest, Rules) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: success
    std::string dump;   // empty: every field as it was
  };
  // Some rows pin down edges that are easy to lose. The number 1e-400 underflows to 0 and is
  // accepted, while -1e400 overflows and is an error. -9223372036854775808 is the lowest int64 and
  // fits; 9223372036854775808 is one past the highest and fails. In the tags row [1,"b"], the bad
  // first element keeps t0 while the second still becomes b. A mismatched name still gets its
  // exclamation mark, since presence is recorded before the type is checked. Rows with a syntax
  // error expect no change even when an earlier member was well formed.
  const Case cases[] = {
      // Matching of member names.
      {"exact", R"({"name":"a"})", "",
       "name=a! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"exact wins over folded", R"({"NAME":"a","name":"b"})", "",
       "name=b! upper=a flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"folded goes to the first binding", R"({"Name":"a","nAmE":"b"})", "",
       "name=b! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"escaped name", R"({"nam\u0065":"e"})", "",
       "name=e! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"kelvin sign folds onto k", R"({"in":{"\u212a":5}})", "",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,5"},
      {"long s folds onto s", R"({"TAG\u017f":["q"]})", "",
       "name=orig upper= flag=0 n=7 f=0.5 tags=q, raw= any=null in=ix,1"},
      {"no partial match", R"({"nam":"x","names":"y","name ":"z"})", "", ""},
      {"unknown members ignored", R"({"zz":[1,{"name":2}],"n":3})", "",
       "name=orig upper= flag=0 n=3 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"repeated member: last wins", R"({"name":"a","name":"b"})", "",
       "name=b! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      // Null and absence.
      {"empty object", "{}", "", ""},
      {"null document", " null ", "", ""},
      {"null members keep fields", R"({"name":null,"flag":null,"n":null,"f":null,"in":null})", "",
       "name=orig! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"null clears a list", R"({"tags":null})", "",
       "name=orig upper= flag=0 n=7 f=0.5 tags= raw= any=null in=ix,1"},
      // Values of every kind.
      {"all kinds",
       R"({"flag":true,"n":-9223372036854775808,"f":1e-400,"tags":["a",null,"c"],)"
       R"("any":{"b":[1,"x"],"a":null},"in":{"x":"q","K":3}})",
       "",
       "name=orig upper= flag=1 n=-9223372036854775808 f=0 tags=a,t1,c, raw= "
       "any={\"a\":null,\"b\":[1,\"x\"]} in=q,3"},
      {"invalid UTF-8 in a string", "{\"name\":\"a\xff\"}", "",
       "name=a\xef\xbf\xbd! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      // Raw members keep their exact text.
      {"raw object", R"({"raw": {"a" : 1 } })", "",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw={\"a\" : 1 }! any=null in=ix,1"},
      {"raw null", R"({"raw":null})", "",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw=null! any=null in=ix,1"},
      {"raw string", R"({"RAW":"\u003c"})", "",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw=\"\\u003c\"! any=null in=ix,1"},
      // Wrong types: the first error is returned, the other members are still decoded.
      {"number into string", R"({"name":1,"n":5})",
       "json: cannot unmarshal number into Go struct field Rec.name of type string",
       "name=orig! upper= flag=0 n=5 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"object into string", R"({"NAME":{}})",
       "json: cannot unmarshal object into Go struct field Rec.NAME of type string", ""},
      {"string into bool", R"({"flag":"true"})",
       "json: cannot unmarshal string into Go struct field Rec.flag of type bool", ""},
      {"fraction into int64", R"({"n":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Rec.n of type int64", ""},
      {"exponent into int64", R"({"n":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Rec.n of type int64", ""},
      {"int64 overflow", R"({"n":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.n of type int64",
       ""},
      {"string into int64", R"({"n":"1"})",
       "json: cannot unmarshal string into Go struct field Rec.n of type int64", ""},
      {"double overflow", R"({"f":-1e400})",
       "json: cannot unmarshal number -1e400 into Go struct field Rec.f of type float64", ""},
      {"bool into double", R"({"f":false})",
       "json: cannot unmarshal bool into Go struct field Rec.f of type float64", ""},
      {"string into list", R"({"tags":"x"})",
       "json: cannot unmarshal string into Go struct field Rec.tags of type []string", ""},
      {"bad list element", R"({"tags":[1,"b"]})",
       "json: cannot unmarshal number into Go struct field Rec.tags of type string",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,b, raw= any=null in=ix,1"},
      {"number too large in any", R"({"any":[1e999,2]})",
       "json: cannot unmarshal number 1e999 into Go struct field Rec.any of type float64",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=[null,2] in=ix,1"},
      {"string into record", R"({"in":"s"})",
       "json: cannot unmarshal string into Go struct field Rec.in of type Inner", ""},
      {"nested member", R"({"in":{"x":1,"k":2}})",
       "json: cannot unmarshal number into Go struct field Inner.in.x of type string",
       "name=orig upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,2"},
      {"first of two errors", R"({"flag":2,"name":3})",
       "json: cannot unmarshal number into Go struct field Rec.flag of type bool",
       "name=orig! upper= flag=0 n=7 f=0.5 tags=t0,t1, raw= any=null in=ix,1"},
      {"array document", "[1]", "json: cannot unmarshal array into Go value of type Rec", ""},
      {"string document", R"("x")", "json: cannot unmarshal string into Go value of type Rec", ""},
      {"number document", "1", "json: cannot unmarshal number into Go value of type Rec", ""},
      // Malformed input fills nothing, even where a prefix would decode.
      {"empty", "", "EOF", ""},
      {"blank", " \r\n\t", "EOF", ""},
      {"truncated", R"({"name":"x")", "unexpected end of JSON input", ""},
      {"trailing text", R"({"name":"x"} y)", "invalid character 'y' after top-level value", ""},
      {"second document", R"({"name":"x"}{})", "invalid character '{' after top-level value", ""},
      {"malformed member", R"({"name":"x","n":01})",
       "invalid character '1' after object key:value pair", ""},
      {"syntax error beats type error", R"({"name":1,"n":})",
       "invalid character '}' looking for beginning of value", ""},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output, since every row shares the same two checks.
    SCOPED_TRACE(c.name);
    // A new record for each row keeps values and presence flags from leaking into the next one.
    Rec r;
    Error err = r.Decode(c.text);
    EXPECT_EQ(err.message(), c.error);
    // Compared for failing rows as well, which is how the table verifies that decoding went on
    // after a type error and did not start after a syntax error.
    EXPECT_EQ(r.Dump(), c.dump.empty() ? kUntouched : c.dump);
  }
}

// The table compares message text only; this checks that the error is recognised as kEOF itself,
// and that a text cut short after its first brace is not.
TEST(ObjectDecoderTest, EmptyInputIsTheEofSentinel) {
  Rec r;
  EXPECT_TRUE(Is(r.Decode(""), kEOF));
  EXPECT_FALSE(Is(r.Decode("{"), kEOF));
}

// The second text lacks raw, so its flag and its value must both survive from the first decoding,
// although each Decode call builds a new decoder.
TEST(ObjectDecoderTest, PresenceIsOnlyEverSet) {
  // Present flags report members seen by any decoding, as a record filled from two sources.
  Rec r;
  ASSERT_OK(r.Decode(R"({"raw":[1]})"));
  ASSERT_OK(r.Decode(R"({"name":"x"})"));
  EXPECT_TRUE(r.raw_present);
  EXPECT_TRUE(r.name_present);
  EXPECT_EQ(r.raw, "[1]");
}

}  // namespace
}  // namespace sc::json
