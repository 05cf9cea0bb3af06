/*
 * Runs a table of texts through parsing and, where that succeeds, printing, then checks the zero
 * id and two fresh ones. The refusals include lengths of 23 and 25 and a wrong last digit.
 */
#include "internal/store/model/object_id.h"

#include <gtest/gtest.h>

namespace sc::model {
namespace {

TEST(ObjectIDTest, HexRoundTripAndRefusals) {
  struct Case {
    const char* in;
    bool ok;
    const char* hex;
  } cases[] = {
      {"66a1b2c3d4e5f60718293a4b", true, "66a1b2c3d4e5f60718293a4b"},
      {"66A1B2C3D4E5F60718293A4B", true, "66a1b2c3d4e5f60718293a4b"},
      {"66a1b2c3d4e5f60718293a4", false, nullptr},
      {"66a1b2c3d4e5f60718293a4b0", false, nullptr},
      {"66a1b2c3d4e5f60718293a4g", false, nullptr},
      {"", false, nullptr},
      {"abc", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto id = ObjectID::FromHex(c.in);
    // A mismatch ends the test here, so the dereference below always has a value.
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id->Hex(), c.hex);
    }
  }
  EXPECT_TRUE(ObjectID().IsZero());
  ObjectID a = ObjectID::New(), b = ObjectID::New();
  EXPECT_FALSE(a.IsZero());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sc::model
