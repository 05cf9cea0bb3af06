/*
 * Feeds CheckInvariants with 2500 randomly damaged copies of a few seed documents, then with the
 * seeds themselves. Each round picks a seed, applies one to four byte edits and stops the test at
 * the first broken property, printing the document that caused it.
 */
#include "pkg/json/invariants.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace sc::json {
namespace {

// Deterministic mutations of interesting documents: the fuzz target's properties on a fixed
// sample, so that every test run exercises them.
TEST(InvariantsTest, HoldOnMutatedDocuments) {
  // The fourth seed has the very members that the record decoder in CheckInvariants asks for, so
  // its typed fields are exercised too.
  const std::vector<std::string> seeds = {
      R"({"name":"job","handlerKey":"url-rewrite","defaultParams":"{\"limit\":10}"})",
      R"({"oldPrefix":"http://a/","newPrefix":"https://b/","mode":"apply","sampleSize":5})",
      R"([{"url":"http://old/a.png","size":12},"{\"inner\":\"http://old/x\"}",null,true])",
      R"({"s":"\ud83d\ude00\u2028<&>","b":false,"i":-12,"d":1e-7,"list":["a",null],)"
      R"("raw":{"k":[1,2]},"any":[1e21,0.000001],"inner":{"s":"x","i":3}})",
      "\"\xff\xed\xa0\x80\\ud800\"",
      "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
      "  -0.0e-0  ",
      "123456789012345678901234567890",
  };
  // Mostly bytes with a meaning in JSON, so that many insertions stay close to valid text.
  const std::string alphabet = "{}[]\",:\\ -+.0123456789eEtrufalsn\x01\x7f\x80\xe2\xff";
  // The standard fixes the output of mt19937 but not that of the distributions, so plain
  // remainders keep the sample the same on every platform.
  std::mt19937 rng(20240607);
  int checked = 0;
  for (int round = 0; round < 2500; ++round) {
    std::string doc = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      // May equal the size: good for inserting at the end, while erasing and overwriting check for
      // it.
      const size_t at = rng() % (doc.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        case 1:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          doc.resize(at);
          break;
        default:
          if (at < doc.size()) doc[at] = static_cast<char>(rng() % 256);
      }
    }
    const std::string problem = testing::CheckInvariants(doc);
    ASSERT_EQ(problem, "") << "input: " << doc;
    ++checked;
  }
  for (const std::string& seed : seeds) EXPECT_EQ(testing::CheckInvariants(seed), "") << seed;
  EXPECT_EQ(checked, 2500);
}

}  // namespace
}  // namespace sc::json
