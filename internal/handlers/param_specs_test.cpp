// Each built-in handler's published parameters against its own decoder and checks: what the form
// offers is what a run takes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "internal/handlers/builtin.h"
#include "internal/jobdef/secrets.h"
#include "internal/s3migrate/runner.h"
#include "internal/urlrewrite/runner.h"
#include "pkg/json/encode.h"

namespace sc::handlers {
namespace {

using jobdef::ParamSpec;
using jobdef::ParamType;

struct Checks {
  std::function<Error(std::string_view)> decode;
  std::function<Error(std::string_view)> decode_and_validate;
};

template <typename Decode, typename Validate>
Checks ChecksOf(Decode decode, Validate validate) {
  return {[decode](std::string_view text) {
            auto p = decode(text);
            return p.ok() ? Error() : p.error();
          },
          [decode, validate](std::string_view text) {
            auto p = decode(text);
            return p.ok() ? validate(*p) : p.error();
          }};
}

const std::map<std::string, Checks>& ChecksByKey() {
  static const std::map<std::string, Checks> kChecks = {
      {"url-rewrite", ChecksOf(urlrewrite::DecodeParams, urlrewrite::ValidateParams)},
      {"s3-migrate", ChecksOf(s3migrate::DecodeParams, s3migrate::ValidateParams)},
  };
  return kChecks;
}

std::string Number(double v) {
  std::string out;
  EXPECT_FALSE(json::AppendNumber(&out, v));
  return out;
}

// A value the description says is taken: the default, else the least of the range, else the
// member's own name (which keeps two required names apart).
std::string Example(const ParamSpec& s) {
  if (!s.default_json.empty()) return s.default_json;
  switch (s.type) {
    case ParamType::kString:
      return json::Quote(s.allowed.empty() ? s.name : s.allowed.front());
    case ParamType::kBoolean:
      return "true";
    case ParamType::kInteger:
    case ParamType::kNumber:
      return Number(s.minimum.value_or(1));
  }
  return "null";
}

// A value of another JSON type than the described one.
std::string WrongType(const ParamSpec& s) { return s.type == ParamType::kString ? "7" : "\"7\""; }

// The object of every described member at its example, with `over` replacing (or, when the value
// is empty, leaving out) members.
std::string Object(const std::vector<ParamSpec>& specs,
                   const std::map<std::string, std::string>& over = {}) {
  std::vector<std::string> members;
  for (const ParamSpec& s : specs) {
    auto it = over.find(s.name);
    std::string v = it == over.end() ? Example(s) : it->second;
    if (!v.empty()) members.push_back(absl::StrCat(json::Quote(s.name), ":", v));
  }
  for (const auto& [name, v] : over) {
    bool described = false;
    for (const ParamSpec& s : specs) described = described || s.name == name;
    if (!described && !v.empty()) members.push_back(absl::StrCat(json::Quote(name), ":", v));
  }
  return "{" + absl::StrJoin(members, ",") + "}";
}

TEST(ParamSpecsTest, EveryHandlerWithParametersHasItsChecksHere) {
  for (const auto& h : Builtin()) {
    SCOPED_TRACE(h->Key());
    if (h->Parameters().empty()) continue;
    EXPECT_TRUE(ChecksByKey().contains(h->Key()));
  }
}

TEST(ParamSpecsTest, DescriptionsAgreeWithTheDecoders) {
  for (const auto& h : Builtin()) {
    auto found = ChecksByKey().find(h->Key());
    if (found == ChecksByKey().end()) continue;
    const Checks& c = found->second;
    const std::vector<ParamSpec>& specs = h->Parameters();
    SCOPED_TRACE(h->Key());
    const std::string all = Object(specs);
    SCOPED_TRACE(all);
    EXPECT_FALSE(c.decode_and_validate(all)) << "every member at its example";

    // Members it does not describe are left alone, as the decoder does with unknown ones.
    EXPECT_FALSE(c.decode_and_validate(Object(specs, {{"notDescribed", "[1, {}]"}})));

    for (const ParamSpec& s : specs) {
      SCOPED_TRACE(s.name);
      EXPECT_FALSE(s.description.empty());
      EXPECT_EQ(jobdef::IsSecret(s), jobdef::IsSecretParamName(s.name));
      // The decoder binds the name: another type is refused, naming the member.
      Error wrong = c.decode(Object(specs, {{s.name, WrongType(s)}}));
      ASSERT_TRUE(wrong);
      EXPECT_NE(wrong.message().find(s.name), std::string::npos) << wrong.message();
      // A described default is what absence gives: leaving it out is taken too.
      if (!s.default_json.empty()) {
        EXPECT_FALSE(c.decode_and_validate(Object(specs, {{s.name, ""}})));
      }
      if (s.required) {
        EXPECT_TRUE(c.decode_and_validate(Object(specs, {{s.name, ""}})));
        EXPECT_TRUE(c.decode_and_validate(Object(specs, {{s.name, "\"\""}})));
      }
      if (!s.when_param.empty()) {
        const ParamSpec* cond = nullptr;
        for (const ParamSpec& o : specs) cond = o.name == s.when_param ? &o : cond;
        ASSERT_NE(cond, nullptr);
        for (const std::string& value : cond->allowed) {
          SCOPED_TRACE(value);
          bool needed = false;
          for (const std::string& w : s.when_values) needed = needed || w == value;
          Error err = c.decode_and_validate(
              Object(specs, {{s.name, ""}, {cond->name, json::Quote(value)}}));
          EXPECT_EQ(static_cast<bool>(err), needed) << err.message();
        }
      }
      for (const std::string& value : s.allowed) {
        EXPECT_FALSE(c.decode_and_validate(Object(specs, {{s.name, json::Quote(value)}}))) << value;
      }
      if (!s.allowed.empty()) {
        EXPECT_TRUE(c.decode_and_validate(Object(specs, {{s.name, "\"not-one-of-them\""}})));
      }
      // The range's ends are taken and a step beyond them is not; 0 only where it is allowed.
      const double step = s.type == ParamType::kInteger ? 1 : 0.5;
      if (s.minimum) {
        EXPECT_FALSE(c.decode_and_validate(Object(specs, {{s.name, Number(*s.minimum)}})));
        EXPECT_TRUE(c.decode_and_validate(Object(specs, {{s.name, Number(*s.minimum - step)}})));
      }
      if (s.maximum) {
        EXPECT_FALSE(c.decode_and_validate(Object(specs, {{s.name, Number(*s.maximum)}})));
        EXPECT_TRUE(c.decode_and_validate(Object(specs, {{s.name, Number(*s.maximum + step)}})));
      }
      if (s.type != ParamType::kString && (s.minimum || s.maximum)) {
        const bool zero_in_range = s.minimum.value_or(0) <= 0 && s.maximum.value_or(0) >= 0;
        EXPECT_EQ(static_cast<bool>(c.decode_and_validate(Object(specs, {{s.name, "0"}}))),
                  !(zero_in_range || s.zero_allowed));
      }
    }
  }
}

TEST(ParamSpecsTest, SecretsAreTheKeysOfTheMigration) {
  for (const auto& h : Builtin()) {
    std::vector<std::string> secrets;
    for (const ParamSpec& s : h->Parameters()) {
      if (jobdef::IsSecret(s)) secrets.push_back(s.name);
    }
    SCOPED_TRACE(h->Key());
    EXPECT_EQ(absl::StrJoin(secrets, ","),
              h->Key() == "s3-migrate" ? "sourceSecretKey,destSecretKey" : "");
  }
}

}  // namespace
}  // namespace sc::handlers
