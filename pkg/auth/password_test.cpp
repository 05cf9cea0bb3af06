/*
 * Checks the password functions against fixed values made elsewhere and then against each other.
 * The fixed digests and encoded hashes pin the stored formats, so a mistake shared by hashing and
 * verifying cannot hide in a round trip. The round trips then show that fresh hashes verify, and
 * when a rehash is reported. The last test compares processor time instead of results. Tests share
 * only constants, so their order does not matter.
 */
#include "pkg/auth/password.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "pkg/errors/testing.h"

namespace sc::auth {
namespace {

// SHA-256 digests computed outside this code base (Python's hashlib).
constexpr char kShaEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kShaAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kShaKoala[] = "7590c81318a66be9514beefa3f8d4589df37aa16afb98fc589dc97cd18c05071";
constexpr char kShaChinese[] = "cd0c995605b0bc6242c2f8106c5122112944b0e07ee6b169d058d90372cd37b4";

// Encoded argon2id hashes made by other implementations: one with our current costs, one with
// other costs.
constexpr char kArgonCurrent[] =
    "$argon2id$v=19$m=19456,t=2,p=1$7NI8ePerwEHir1wSE4s+oA$91JLCEHp3p4XemfmSZT4YQIuuIRtwmol0hzOa1+"
    "CgJc";
constexpr char kArgonOther[] =
    "$argon2id$v=19$m=3906,t=4,p=1$ejcSAnKlTR6fhI0SRV7cUw$6EvE9S1qgsA8PoS96uZzuBGZZWCaeK91CHdHHYzn/"
    "mA";

// The comparison is on exact text, so it also fixes lower-case output and the leading zeros of
// each byte. The last password has multi-byte characters, which are hashed as the bytes they are
// stored in.
TEST(LegacySHA256HexTest, KnownDigests) {
  struct Case {
    std::string password;
    std::string want;
  } cases[] = {
      {"", kShaEmpty}, {"abc", kShaAbc}, {"koala907", kShaKoala}, {"调度管理员", kShaChinese}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(LegacySHA256Hex(c.password), c.want);
  }
}

TEST(VerifyPasswordTest, StoredForms) {
  std::string upper = kShaKoala;
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string tampered_argon = kArgonCurrent;
  // Replaces the '+' before the last four characters. The text stays well formed and keeps its
  // length, so the refusal has to come from the digest comparison and not from parsing.
  tampered_argon[tampered_argon.size() - 5] = 'A';
  // A failed match always expects needs_rehash to be false, even for a legacy digest, because a
  // rehash needs the right password. The non-hex case swaps the first digit for 'g' to keep 64
  // characters, so it tests the digits and not the length. The truncated argon2id text still has
  // six characters of hash, enough to pass ParseArgon2id, which leaves the refusal to libargon2.
  struct Case {
    const char* name;
    std::string password;
    std::string stored;
    bool match;
    bool needs_rehash;
  } cases[] = {
      {"legacy right", "koala907", kShaKoala, true, true},
      {"legacy empty password", "", kShaEmpty, true, true},
      {"legacy upper-case digits", "koala907", upper, true, true},
      {"legacy wrong", "koala908", kShaKoala, false, false},
      {"legacy wrong case of password", "Koala907", kShaKoala, false, false},
      {"legacy one digit short", "koala907", std::string(kShaKoala).substr(1), false, false},
      {"legacy one digit long", "koala907", std::string(kShaKoala) + "0", false, false},
      {"legacy non-hex digit", "abc", std::string("g") + (kShaAbc + 1), false, false},
      {"empty stored hash", "", "", false, false},
      {"plain text stored", "koala907", "koala907", false, false},
      {"argon2id current costs", "123123", kArgonCurrent, true, false},
      {"argon2id current costs, wrong", "123124", kArgonCurrent, false, false},
      {"argon2id other costs", "mySuperPass", kArgonOther, true, true},
      {"argon2id other costs, wrong", "mysuperpass", kArgonOther, false, false},
      {"argon2id tampered digest", "123123", tampered_argon, false, false},
      {"argon2id truncated", "123123", std::string(kArgonCurrent).substr(0, 60), false, false},
      {"argon2i is not accepted", "123123",
       "$argon2i$v=19$m=19456,t=2,p=1$7NI8ePerwEHir1wSE4s+oA$"
       "91JLCEHp3p4XemfmSZT4YQIuuIRtwmol0hzOa1+CgJc",
       false, false},
      {"argon2id garbage costs", "123123",
       "$argon2id$v=19$m=x,t=2,p=1$7NI8ePerwEHir1wSE4s+oA$91JLCEHp3p4XemfmSZT4YQIuuIRtwmol0hzOa1+"
       "CgJc",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordCheck got = VerifyPassword(c.password, c.stored);
    EXPECT_EQ(got.match, c.match);
    EXPECT_EQ(got.needs_rehash, c.needs_rehash);
  }
}

TEST(HashPasswordTest, NewHashesAreSaltedArgon2idWithCurrentCosts) {
  auto a = HashPassword("koala907");
  auto b = HashPassword("koala907");
  ASSERT_OK(a) << a.error().message();
  ASSERT_OK(b) << b.error().message();
  EXPECT_TRUE(absl::StartsWith(*a, "$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  for (const std::string& stored : {*a, *b}) {
    EXPECT_TRUE(VerifyPassword("koala907", stored).match);
    EXPECT_FALSE(VerifyPassword("koala907", stored).needs_rehash);
    EXPECT_FALSE(NeedsRehash(stored));
    EXPECT_FALSE(VerifyPassword("koala90", stored).match);
    EXPECT_FALSE(VerifyPassword("koala9070", stored).match);
  }
}

TEST(HashPasswordTest, EmptyAndBinaryPasswords) {
  // The explicit length keeps the NUL and the byte after it; built from the literal alone, the
  // string would end at "a".
  const std::string binary("a\0b", 3);
  auto empty = HashPassword("");
  auto bin = HashPassword(binary);
  // Must be fatal, since the lines below dereference both results.
  ASSERT_TRUE(empty.ok() && bin.ok());
  EXPECT_TRUE(VerifyPassword("", *empty).match);
  EXPECT_FALSE(VerifyPassword(" ", *empty).match);
  EXPECT_TRUE(VerifyPassword(binary, *bin).match);
  EXPECT_FALSE(VerifyPassword("a", *bin).match) << "bytes after a NUL count";
}

TEST(HashPasswordTest, OtherCostsVerifyButNeedRehash) {
  // 1 MiB and one pass differ from kArgon2 while the digest length stays the same, so the costs
  // alone cause the rehash.
  auto cheap = HashPasswordWith("pw", Argon2Params{1024, 1, 1});
  ASSERT_OK(cheap);
  EXPECT_TRUE(absl::StartsWith(*cheap, "$argon2id$v=19$m=1024,t=1,p=1$"));
  PasswordCheck check = VerifyPassword("pw", *cheap);
  EXPECT_TRUE(check.match);
  EXPECT_TRUE(check.needs_rehash);

  auto bad = HashPasswordWith("pw", Argon2Params{1, 1, 1});  // below the library's minimum
  EXPECT_FALSE(bad.ok());
}

TEST(NeedsRehashTest, OnlyCurrentArgon2idIsKept) {
  // The 43 characters of its hash equal Base64Length(32) = (4 * 32 + 2) / 3, and its three costs
  // equal kArgon2.
  EXPECT_FALSE(NeedsRehash(kArgonCurrent));
  EXPECT_TRUE(NeedsRehash(kArgonOther));
  EXPECT_TRUE(NeedsRehash(kShaKoala));
  // Text that does not parse as argon2id counts as needing a rehash here, whereas VerifyPassword
  // reports none for it because nothing matched.
  EXPECT_TRUE(NeedsRehash(""));
}

// The processor time the calling thread spends in `f`: work done, unaffected by what else the
// machine runs.
template <typename F>
absl::Duration ThreadCPU(F&& f) {
  timespec a{}, b{};
  // This clock stands still while the thread is blocked, so waiting for a hashing slot would not
  // be counted.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return absl::DurationFromTimespec(b) - absl::DurationFromTimespec(a);
}

// A refusal without a hash to check costs the work of checking a current hash, so that its
// answer time does not tell an unknown account from a wrong password: the same work within a
// factor of two (the least of three tries each, to leave out a stray cache miss).
TEST(SpendVerifyTimeTest, CostsTheWorkOfAVerify) {
  // Starting from infinity makes the first measurement the minimum.
  absl::Duration verify = absl::InfiniteDuration(), spend = absl::InfiniteDuration();
  for (int i = 0; i < 3; ++i) {
    // The password is wrong, but the stored hash is well formed, so the full argon2id computation
    // still runs.
    verify = std::min(verify, ThreadCPU([] { (void)VerifyPassword("wrong", kArgonCurrent); }));
    spend = std::min(spend, ThreadCPU([i] { SpendVerifyTime(i % 2 ? "" : "koala907"); }));
  }
  // If a verify takes 20 ms, the spend must lie strictly between 10 ms and 40 ms.
  EXPECT_GT(spend, verify / 2) << "spent " << spend << " against a verify's " << verify;
  EXPECT_LT(spend, verify * 2) << "spent " << spend << " against a verify's " << verify;
}

}  // namespace
}  // namespace sc::auth
