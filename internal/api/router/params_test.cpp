/*
 * Table tests that pin the parameter merge and the history query, including the exact error texts
 * callers receive. Each table row is one call, and SCOPED_TRACE puts its name on a failure. The
 * query tests go through Parsed, which settles the error rows itself and hands back a value only
 * when there are fields left to compare.
 */
#include "internal/api/router/params.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace sc::router {
namespace {

using Query = std::map<std::string, std::vector<std::string>>;

// What ParseExecutionQuery makes of `query`; with `err`, checks that it refuses the query with
// that text and answers nothing.
std::optional<std::optional<model::ExecutionQuery>> Parsed(const Query& query,
                                                           const std::string& err) {
  // There are two layers of optional in the answer: the outer one is none when the caller has
  // nothing more to check, the inner one is none when the query asks for the whole list.
  auto got = ParseExecutionQuery(query);
  if (!err.empty()) {
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), err);
    }
    return std::nullopt;
  }
  EXPECT_OK(got);
  // EXPECT_OK records a failure but carries on, so this return keeps the next line from reading a
  // value that is not there.
  if (!got.ok()) return std::nullopt;
  return *got;
}

// Covers the merge by the shape of its two inputs: one missing, one malformed, a valid value that
// is not an object, a null, and two objects. Rows with both sides wrong fix which of the two
// errors is reported.
TEST(MergeExecutionParamsTest, Table) {
  struct Case {
    std::string name;
    std::string defaults;
    std::string params;
    std::string want;  // the result, or the error text when `fails`
    bool fails = false;
  };
  const std::string k_bad_params = "params must be valid JSON";
  const std::string k_bad_defaults = "defaultParams must be valid JSON";
  // Number rows show what decoding does to a merged text: 12345678901234567890 has more digits
  // than a double holds and comes back as 12345678901234567000, 1e20 is written out in full while
  // 1e21 keeps an exponent, and 1.50 loses its zero. The rows with one side empty expect the input
  // unchanged, odd spacing included.
  const Case cases[] = {
      {"nothing at all", "", "", ""},
      {"defaults byte for byte, spacing included", R"({ "a" : 1,  "b":[1, 2] })", "",
       R"({ "a" : 1,  "b":[1, 2] })"},
      {"defaults of any kind pass unmerged", " 42 ", "", " 42 "},
      {"invalid defaults without params", "{a:1}", "", k_bad_defaults, true},
      {"invalid params", R"({"a":1})", "{", k_bad_params, true},
      {"invalid params are judged before empty defaults", "", "[1,", k_bad_params, true},
      {"params byte for byte over empty defaults", "", R"([ 3, 1 ,2 ])", R"([ 3, 1 ,2 ])"},
      {"invalid defaults with params", "nope", R"({"a":1})", k_bad_defaults, true},
      {"defaults that are not an object", "[1]", R"({"a":1})", k_bad_defaults, true},
      {"params that are not an object", R"({"a":1})", "[1,2]", k_bad_params, true},
      {"a string is not an object either", R"({"a":1})", R"("x")", k_bad_params, true},
      {"both wrong: the defaults are named", "true", "[1]", k_bad_defaults, true},
      {"null params over object defaults", R"({"a":1})", "null", "null"},
      {"object params over null defaults keep their bytes", "null", R"({ "z":1, "a":2 })",
       R"({ "z":1, "a":2 })"},
      {"top-level merge with sorted members", R"({"b":1,"a":"x"})", R"({"c":true,"b":2})",
       R"({"a":"x","b":2,"c":true})"},
      {"nested objects are replaced whole and sorted", R"({"n":{"k":1,"j":2},"m":[3]})",
       R"({"n":{"y":{"b":1,"a":0}}})", R"({"m":[3],"n":{"y":{"a":0,"b":1}}})"},
      {"numbers in their shortest double form",
       R"({"big":12345678901234567890,"exp":1e21,"justUnder":1e20,"small":0.000001,"tiny":1e-7,"neg":-0.0,"f":1.50})",
       R"({"x":100})",
       R"({"big":12345678901234567000,"exp":1e+21,"f":1.5,"justUnder":100000000000000000000,"neg":-0,"small":0.000001,"tiny":1e-7,"x":100})"},
      {"html characters escaped", R"({"u":"a<b>&c"})", R"({"v":"\u003c"})",
       R"({"u":"a\u003cb\u003e\u0026c","v":"\u003c"})"},
      {"repeated member keeps the last value", R"({"a":1,"a":2})", R"({"b":0})",
       R"({"a":2,"b":0})"},
      {"number beyond a double in the defaults", R"({"a":1e400})", R"({"b":1})", k_bad_defaults,
       true},
      {"number beyond a double in the params", R"({"a":1})", R"({"b":-1e400})", k_bad_params, true},
      {"empty objects", "{}", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MergeExecutionParams(c.defaults, c.params);
    if (c.fails) {
      // The streamed value is evaluated only when the assertion fails, which is when `got` does
      // hold a result. An ASSERT failure leaves the test body, so the rows after it do not run.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_OK(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Covers paging, the two id filters and the status; the trigger and time filters have their own
// test below.
TEST(ParseExecutionQueryTest, Table) {
  // 24 hex digits, a well-formed id. The `jobId` row appends "0" to make 25, which must be
  // refused.
  const std::string id = "65f0c0ffee0123456789abcd";
  struct Case {
    const char* name;
    Query query;
    bool paged;
    // Compared only for rows that succeed with a page; the 0 in the error rows and the whole-list
    // rows is a filler.
    int64_t limit;
    std::string before, job_id, status;  // hex ids; "" for none
    std::string err;                     // "" for success
  };
  // The limit rows stand on both edges of the range: 500 passes, 0 and 501 fail.
  // 99999999999999999999 is beyond the largest int64_t (9223372036854775807), so it fails in the
  // number parser and not in the range check. In the row with limits 3 and 900, the second value
  // would be refused if it were read.
  const Case cases[] = {
      {"no query: the whole list", {}, false, 0, "", "", "", ""},
      {"other parameters only: the whole list", {{"page", {"2"}}}, false, 0, "", "", "", ""},
      {"limit alone", {{"limit", {"20"}}}, true, 20, "", "", "", ""},
      {"a filter alone pages by 50", {{"status", {"failed"}}}, true, 50, "", "", "failed", ""},
      {"every member",
       {{"limit", {"500"}}, {"before", {id}}, {"jobId", {id}}, {"status", {"running"}}},
       true,
       500,
       id,
       id,
       "running",
       ""},
      {"empty values leave filters off",
       {{"jobId", {""}}, {"status", {""}}, {"limit", {""}}},
       true,
       50,
       "",
       "",
       "",
       ""},
      {"first value counts", {{"limit", {"3", "900"}}}, true, 3, "", "", "", ""},
      {"limit 0",
       {{"limit", {"0"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid limit: must be a whole number from 1 to 500"},
      {"limit 501",
       {{"limit", {"501"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid limit: must be a whole number from 1 to 500"},
      {"limit with a sign",
       {{"limit", {"+5"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid limit: must be a whole number from 1 to 500"},
      {"limit not a number",
       {{"limit", {"ten"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid limit: must be a whole number from 1 to 500"},
      {"limit overflowing",
       {{"limit", {"99999999999999999999"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid limit: must be a whole number from 1 to 500"},
      {"before not an id",
       {{"before", {"xyz"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid before: must be an execution id"},
      {"jobId not an id",
       {{"jobId", {id + "0"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid jobId: must be a job id"},
      {"status in another case",
       {{"status", {"Failed"}}},
       true,
       0,
       "",
       "",
       "",
       "invalid status: must be running, success, failed or skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parsed(c.query, c.err);
    // Nothing left to compare: either the expected error has been checked, or Parsed has already
    // recorded the failure.
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.paged);
    // The whole-list rows stop here, because the dereference below needs the inner optional to
    // hold a query.
    if (!c.paged) continue;
    const model::ExecutionQuery& q = **got;
    EXPECT_EQ(q.limit, c.limit);
    // A filter that is off reads as "", so one plain string comparison covers both a wrong id and
    // an id that should not be there.
    EXPECT_EQ(q.before ? q.before->Hex() : "", c.before);
    EXPECT_EQ(q.job_id ? q.job_id->Hex() : "", c.job_id);
    EXPECT_EQ(q.status, c.status);
  }
}

// The history's trigger and time filters: each alone pages, a bad value is refused.
TEST(ParseExecutionQueryTest, TriggerAndTimeRange) {
  // Here the expected times are optionals: comparing them whole checks that an unset bound stays
  // unset, not merely that a set one is right.
  struct Case {
    const char* name;
    Query query;
    std::string trigger;
    std::optional<absl::Time> from, to;
    std::string err;
  };
  // The window row writes this instant as 10:00+02:00, so it passes only if the offset is applied;
  // its `to` of 09:00Z is then one hour later.
  const absl::Time t = absl::FromUnixSeconds(1714550400);  // 2024-05-01T08:00:00Z
  const Case cases[] = {
      {"a trigger", {{"trigger", {"manual"}}}, "manual", std::nullopt, std::nullopt, ""},
      {"a window, offsets read",
       {{"from", {"2024-05-01T10:00:00+02:00"}}, {"to", {"2024-05-01T09:00:00Z"}}},
       "",
       t,
       t + absl::Hours(1),
       ""},
      {"empty values leave them off",
       {{"from", {""}}, {"trigger", {""}}},
       "",
       std::nullopt,
       std::nullopt,
       ""},
      {"an unknown trigger",
       {{"trigger", {"retry"}}},
       "",
       std::nullopt,
       std::nullopt,
       "invalid trigger: must be schedule or manual"},
      {"a time that is not one",
       {{"to", {"yesterday"}}},
       "",
       std::nullopt,
       std::nullopt,
       "invalid to: must be an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parsed(c.query, c.err);
    if (!got) continue;
    // Unconditional, unlike in the test above: each successful row here names a parameter, even if
    // an empty one, so a page is due.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->trigger, c.trigger);
    EXPECT_EQ((*got)->from, c.from);
    EXPECT_EQ((*got)->to, c.to);
  }
}

}  // namespace
}  // namespace sc::router
