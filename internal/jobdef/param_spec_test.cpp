/*
 * Writes one-parameter lists and compares the whole JSON text, so a wrong order, a missing member
 * and a superfluous one all fail. The cases between them set each optional member at least once,
 * and fields they leave out keep the defaults of ParamSpec.
 */
#include "internal/jobdef/param_spec.h"

#include <gtest/gtest.h>

namespace sc::jobdef {
namespace {

TEST(ParamSpecTest, WritesOnlyWhatIsSet) {
  struct Case {
    const char* name;
    ParamSpec spec;
    const char* want;
  };
  // The enum case gives its default as three characters, quotes included, because that field is
  // JSON text. The integer bounds must come out without a fraction, while the number's bound keeps
  // its 0.5.
  const Case cases[] = {
      {"a plain string",
       {.name = "bucket", .required = true, .description = "The bucket."},
       R"([{"name":"bucket","type":"string","required":true,"secret":false,)"
       R"("description":"The bucket."}])"},
      {"a secret by its name",
       {.name = "destSecretKey", .description = "Key."},
       R"([{"name":"destSecretKey","type":"string","required":false,"secret":true,)"
       R"("description":"Key."}])"},
      {"an enum with its default and a condition",
       {.name = "batchId",
        .when_param = "mode",
        .when_values = {"rollback"},
        .default_json = R"("x")",
        .allowed = {"x", "y"},
        .description = "B."},
       R"([{"name":"batchId","type":"string","required":false,"secret":false,)"
       R"("description":"B.","default":"x","enum":["x","y"],)"
       R"("requiredWhen":{"param":"mode","oneOf":["rollback"]}}])"},
      {"an integer range with zero outside it",
       {.name = "partSize",
        .type = ParamType::kInteger,
        .default_json = "0",
        .minimum = 5242880,
        .maximum = 5368709120,
        .zero_allowed = true,
        .description = "P."},
       R"([{"name":"partSize","type":"integer","required":false,"secret":false,)"
       R"("description":"P.","default":0,"minimum":5242880,"maximum":5368709120,)"
       R"("zeroAllowed":true}])"},
      {"a number's bound",
       {.name = "rate", .type = ParamType::kNumber, .minimum = 0.5},
       R"([{"name":"rate","type":"number","required":false,"secret":false,)"
       R"("description":"","minimum":0.5}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, since text() returns all that was written to it.
    json::Writer w;
    WriteParamSpecs(w, {c.spec});
    EXPECT_EQ(w.text(), c.want);
  }
  json::Writer w;
  // An empty list is still an array, not null or empty text.
  WriteParamSpecs(w, {});
  EXPECT_EQ(w.text(), "[]");
}

}  // namespace
}  // namespace sc::jobdef
