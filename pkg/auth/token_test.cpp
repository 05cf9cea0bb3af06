/*
 * Tests token issue, verification, signer creation and header parsing against a fixed time and
 * fixed accounts. Payloads that Issue would not write are built by helpers that repeat the
 * encoding and key derivation through OpenSSL, so the payload checks are reached behind a correct
 * signature. Because the helpers do not share the encoder under test, a change in the token format
 * or in the signing key's label makes these tests fail. The tables name the expected reason for a
 * refusal, which also pins the order in which Verify tests things.
 */
#include "pkg/auth/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "pkg/errors/testing.h"

namespace sc::auth {
namespace {

// The extra 750 milliseconds show that issuing truncates to whole seconds: the tests below expect
// times counted from 1700000000 exactly.
const absl::Time kNow = absl::FromUnixSeconds(1700000000) + absl::Milliseconds(750);
const Subject kUser{AccountKind::kAdminUser, "65a1b2c3d4e5f60718293a4b"};
const Subject kProfile{AccountKind::kProfile, "65a1b2c3d4e5f60718293a4c"};
// Used as opaque text: the signer only computes a fingerprint of it and does not parse it.
constexpr char kHash[] = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";

// The default secret is repeated as a literal in the SignedPayload calls below, and the two must
// agree. EXPECT_OK records a failure but does not stop, and the result is dereferenced next, so
// pass only a secret and lifetime that Create accepts.
std::shared_ptr<const TokenSigner> Signer(const std::string& secret = "s3cret",
                                          absl::Duration ttl = absl::Hours(12)) {
  auto s = TokenSigner::Create(secret, ttl);
  EXPECT_OK(s) << s.error().message();
  return *s;
}

// base64url without padding, through OpenSSL's standard base64.
std::string B64(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 16 bytes that is 4 * 6 + 1 = 25; the call returns 24, and dropping
  // two padding characters leaves 22.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The standard and URL alphabets differ in these two characters only.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token with a correct signature over an arbitrary payload, as only a holder of the secret
// could make it.
std::string SignedPayload(const std::string& secret, const std::string& payload) {
  std::string body = B64(payload);
  // The inner HMAC derives the signing key from the secret, with the same label as
  // TokenSigner::Create; the outer one signs the encoded body, not the raw payload.
  return body + "." + B64(Hmac(Hmac(secret, "admin api token mac"), body));
}

// A token carries the generation it was issued at; one of the format before generations reads
// as generation 0.
TEST(TokenSignerTest, Generations) {
  auto signer = Signer();
  // The last value does not fit in 32 bits, so a narrower type anywhere on the way would change
  // it.
  for (int64_t generation : {int64_t{0}, int64_t{1}, int64_t{9000000000}}) {
    SCOPED_TRACE(generation);
    auto issued = signer->Issue(kUser, kHash, kNow, generation);
    ASSERT_OK(issued);
    auto claims = signer->Verify(issued->token, kNow);
    ASSERT_OK(claims);
    EXPECT_EQ(claims->generation, generation);
  }
  // The parser reads digits only, so a negative generation has to be stopped at issue.
  EXPECT_FALSE(signer->Issue(kUser, kHash, kNow, -1).ok());
  const std::string fp = B64(signer->Fingerprint(kHash));
  // Six parts with no generation at the end. The fingerprint comes from the signer itself, so the
  // password check must still succeed for such a token.
  auto old = signer->Verify(
      SignedPayload("s3cret", absl::StrFormat("v1|user|%s|1700000000|1800000000|%s", kUser.id, fp)),
      kNow);
  ASSERT_OK(old);
  EXPECT_EQ(old->generation, 0);
  EXPECT_TRUE(signer->FingerprintMatches(*old, kHash));
}

TEST(TokenSignerTest, IssueAndVerify) {
  auto signer = Signer();
  for (const Subject& subject : {kUser, kProfile}) {
    SCOPED_TRACE(subject.Key());
    auto issued = signer->Issue(subject, kHash, kNow);
    ASSERT_OK(issued) << issued.error().message();
    // Twelve hours from the whole second, not from kNow; counting from kNow without truncation
    // would be 750 milliseconds later.
    EXPECT_EQ(issued->expires_at, absl::FromUnixSeconds(1700000000) + absl::Hours(12));
    // The URL alphabet plus the separating dot, so no padding and nothing that would need escaping
    // in a header.
    EXPECT_EQ(issued->token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << issued->token;

    auto claims = signer->Verify(issued->token, kNow);
    ASSERT_OK(claims) << claims.error().message();
    EXPECT_EQ(claims->subject, subject);
    EXPECT_EQ(claims->issued_at, absl::FromUnixSeconds(1700000000));
    EXPECT_EQ(claims->expires_at, issued->expires_at);
    EXPECT_TRUE(signer->FingerprintMatches(*claims, kHash));
    EXPECT_FALSE(signer->FingerprintMatches(*claims, std::string(kHash) + "x"));
    // An empty hash still has a fingerprint of the full length, so this fails on the bytes and not
    // on the size.
    EXPECT_FALSE(signer->FingerprintMatches(*claims, ""));
  }
}

TEST(TokenSignerTest, PayloadDoesNotCarryThePasswordHash) {
  // A legacy hash is an unsalted digest of the password: a token must not reveal it, nor an
  // unkeyed digest of it that would allow guessing passwords offline.
  auto signer = Signer();
  const std::string legacy = "7590c81318a66be9514beefa3f8d4589df37aa16afb98fc589dc97cd18c05071";
  auto issued = signer->Issue(kUser, legacy, kNow);
  ASSERT_OK(issued);
  EXPECT_EQ(issued->token.find(B64(legacy).substr(0, 20)), std::string::npos);
  // The same hash under another secret gives another fingerprint.
  auto other = Signer("other");
  auto a = signer->Verify(issued->token, kNow);
  // Each token is verified by its own signer, since the other one would refuse the signature
  // before giving any claims to compare.
  auto b = other->Verify(other->Issue(kUser, legacy, kNow)->token, kNow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

TEST(TokenSignerTest, Expiry) {
  auto signer = Signer("s", absl::Minutes(30));
  auto issued = signer->Issue(kUser, kHash, kNow);
  ASSERT_OK(issued);
  // Offsets count from the truncated issue second. With a lifetime of 30 minutes the expiry is
  // 1700001800: one millisecond before it the token still passes, and at that very second it is
  // refused.
  struct Case {
    absl::Duration after;  // from the issue second
    bool ok;
  } cases[] = {
      {absl::ZeroDuration(), true},
      {absl::Minutes(30) - absl::Milliseconds(1), true},
      {absl::Minutes(30), false},
      {absl::Hours(24 * 365), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.after));
    auto got = signer->Verify(issued->token, absl::FromUnixSeconds(1700000000) + c.after);
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(got.error(), kErrTokenExpired));
      // The specific reason must also lead to the common cause, by which callers recognise a
      // refusal.
      EXPECT_TRUE(Is(got.error(), kErrUnauthenticated));
    }
  }
}

TEST(TokenSignerTest, Refusals) {
  auto signer = Signer();
  const std::string good = signer->Issue(kUser, kHash, kNow)->token;
  const size_t dot = good.find('.');
  const std::string body = good.substr(0, dot);
  const std::string mac = good.substr(dot + 1);
  // Swaps one character for another of the alphabet, so the text still decodes and the refusal
  // comes from the signature. The position matters: the last character of a 43-character signature
  // has two unused bits, and changing it could make the text malformed instead.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  // The right length but not the fingerprint of a known password. Verify tests only the size, so
  // payloads that carry it can still be accepted.
  const std::string fp = B64(std::string(16, 'x'));
  // A default error counts as ok, which the loop reads as "no refusal expected".
  const Error k_ok;
  // Cases without "signed" in the name mostly fail on shape or signature; the others reach the
  // payload parser. A signature cut by four characters still decodes, to 29 bytes, and fails on
  // length. The expired token under another secret must report the signature, which is tested
  // before expiry. A bar after the fingerprint makes an empty seventh part, and one after the
  // generation makes an eighth; both are malformed.
  struct Case {
    const char* name;
    std::string token;
    Error want;
  } cases[] = {
      {"good", good, k_ok},
      {"empty", "", kErrTokenMalformed},
      {"no dot", body + mac, kErrTokenMalformed},
      {"two dots", good + ".", kErrTokenMalformed},
      {"empty body", "." + mac, kErrTokenMalformed},
      {"empty signature", body + ".", kErrTokenMalformed},
      {"padding", good + "=", kErrTokenMalformed},
      {"standard alphabet", body + "." + mac.substr(0, 10) + "+" + mac.substr(11),
       kErrTokenMalformed},
      {"short signature", body + "." + mac.substr(4), kErrTokenMalformed},
      {"too long", std::string(kMaxTokenLength + 1, 'A'), kErrTokenMalformed},
      {"payload changed", flip(body, 3) + "." + mac, kErrTokenSignature},
      {"signature changed", body + "." + flip(mac, 0), kErrTokenSignature},
      {"subject swapped",
       B64(absl::StrFormat("v1|profile|%s|1700000000|1700043200|%s", kUser.id, fp)) + "." + mac,
       kErrTokenSignature},
      {"other secret", Signer("other")->Issue(kUser, kHash, kNow)->token, kErrTokenSignature},
      {"other secret, expired",
       Signer("other", absl::Seconds(1))->Issue(kUser, kHash, kNow - absl::Hours(1))->token,
       kErrTokenSignature},
      {"signed, unknown version",
       SignedPayload("s3cret", absl::StrFormat("v2|user|abc|1700000000|1800000000|%s", fp)),
       kErrTokenMalformed},
      {"signed, unknown kind",
       SignedPayload("s3cret", absl::StrFormat("v1|root|abc|1700000000|1800000000|%s", fp)),
       kErrTokenMalformed},
      {"signed, empty id",
       SignedPayload("s3cret", absl::StrFormat("v1|user||1700000000|1800000000|%s", fp)),
       kErrTokenMalformed},
      {"signed, negative expiry",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|-5|%s", fp)),
       kErrTokenMalformed},
      {"signed, short fingerprint",
       SignedPayload("s3cret", "v1|user|abc|1700000000|1800000000|eHh4"), kErrTokenMalformed},
      {"signed, extra field",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|1800000000|%s|", fp)),
       kErrTokenMalformed},
      {"signed, well formed",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|1800000000|%s", fp)), k_ok},
      {"signed, with a generation",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|1800000000|%s|7", fp)),
       k_ok},
      {"signed, negative generation",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|1800000000|%s|-1", fp)),
       kErrTokenMalformed},
      {"signed, generation not a number",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|1800000000|%s|x", fp)),
       kErrTokenMalformed},
      {"signed, a part after the generation",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1700000000|1800000000|%s|1|", fp)),
       kErrTokenMalformed},
      {"signed, expired",
       SignedPayload("s3cret", absl::StrFormat("v1|user|abc|1600000000|1700000000|%s", fp)),
       kErrTokenExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = signer->Verify(c.token, kNow);
    if (c.want.ok()) {
      EXPECT_OK(got) << got.error().message();
      continue;
    }
    // Stops here if the token was accepted, because the checks below read its error.
    ASSERT_FALSE(got.ok());
    // Compares with the exact sentinel: the shared cause alone would let a case pass for the wrong
    // reason.
    EXPECT_TRUE(got.error().SameAs(c.want)) << got.error().message();
    EXPECT_TRUE(Is(got.error(), kErrUnauthenticated));
  }
}

TEST(TokenSignerTest, CreateAndIssueRefuseBadInput) {
  EXPECT_FALSE(TokenSigner::Create("", absl::Hours(1)).ok());
  // One millisecond under the shortest lifetime that Create takes.
  EXPECT_FALSE(TokenSigner::Create("s", absl::Milliseconds(999)).ok());
  EXPECT_FALSE(TokenSigner::Create("s", -absl::Hours(1)).ok());
  auto signer = Signer();
  // One id for each rule: not empty, no field separator, no space, no bytes outside ASCII.
  for (const char* id : {"", "a|b", "a b", "é"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(signer->Issue({AccountKind::kAdminUser, id}, kHash, kNow).ok());
  }
}

TEST(NewTokenSignerTest, FromOptions) {
  // The empty secret is accepted here and flagged as random, although TokenSigner::Create refuses
  // it. The lifetimes must reach the signer unchanged.
  struct Case {
    std::string secret;
    absl::Duration ttl;
    bool random_secret;
  } cases[] = {
      {"abc", absl::Hours(12), false},
      {"abc", absl::Minutes(30), false},
      {"abc", absl::Minutes(90), false},
      {"", absl::Hours(12), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret + " " + absl::FormatDuration(c.ttl));
    auto got = NewTokenSigner({c.secret, c.ttl});
    ASSERT_OK(got);
    EXPECT_EQ(got->random_secret, c.random_secret);
    EXPECT_EQ(got->signer->ttl(), c.ttl);
  }
  // Default options have an empty secret, so this signer has a random one and only its lifetime
  // can be predicted.
  auto defaults = NewTokenSigner({});
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->signer->ttl(), kDefaultTokenTTL);
}

TEST(NewTokenSignerTest, SecretDecidesWhoAcceptsWhom) {
  TokenOptions options;
  options.secret = "shared";
  auto a = NewTokenSigner(options);
  auto b = NewTokenSigner(options);
  // From here on the same options ask for a random secret, and each call draws its own.
  options.secret = "";
  auto r1 = NewTokenSigner(options);
  auto r2 = NewTokenSigner(options);
  ASSERT_TRUE(a.ok() && b.ok() && r1.ok() && r2.ok());
  auto token = a->signer->Issue(kUser, kHash, kNow)->token;
  // The two signers share nothing but the secret text, so acceptance shows that the keys depend on
  // it alone.
  EXPECT_OK(b->signer->Verify(token, kNow)) << "same secret, e.g. another process";
  auto random_token = r1->signer->Issue(kUser, kHash, kNow)->token;
  EXPECT_OK(r1->signer->Verify(random_token, kNow));
  EXPECT_FALSE(r2->signer->Verify(random_token, kNow).ok()) << "random secrets differ";
  EXPECT_FALSE(a->signer->Verify(random_token, kNow).ok());
}

TEST(ParseBearerTest, Forms) {
  // Blanks around the value and between scheme and token are skipped, tabs included, but a blank
  // inside the token refuses the whole header. "Bearerabc" fails because no blank follows the
  // scheme.
  struct Case {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc.def", "abc.def"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer   abc", "abc"},
      {"Bearer\tabc", "abc"},
      {"  Bearer abc  ", "abc"},
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWRtaW46cHc=", std::nullopt},
      {"Bearer abc def", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseBearer(c.header);
    // Must stop on a mismatch: the comparison below dereferences the expected value, which is
    // empty in the refused cases.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // The result is a view into the case's header, which outlives this comparison.
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

}  // namespace
}  // namespace sc::auth
