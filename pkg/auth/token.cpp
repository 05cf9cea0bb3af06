/*
 * Issues and verifies signed tokens made of a base64url payload, a dot and a base64url HMAC.
 * Issuing joins the fields with bars, encodes them and signs the encoded text; verifying checks
 * that signature first and only then decodes and parses the payload. The secret yields two derived
 * keys, one for signatures and one for password fingerprints, each held as a keyed state that is
 * copied for every use. Verification reads the token alone, so matching its fingerprint to the
 * account's password hash is a separate call.
 */
#include "pkg/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"

namespace sc::auth {

// Must stay first: the errors below take it as their cause, and objects in one source file are
// initialised in order of definition.
const Error kErrUnauthenticated = Error::New("unauthenticated");
const Error kErrNoToken = Error::WithCause("missing bearer token", kErrUnauthenticated);
const Error kErrTokenMalformed = Error::WithCause("malformed token", kErrUnauthenticated);
const Error kErrTokenSignature = Error::WithCause("invalid token signature", kErrUnauthenticated);
const Error kErrTokenExpired = Error::WithCause("token expired", kErrUnauthenticated);
const Error kErrAccountRevoked =
    Error::WithCause("account disabled, removed or password changed", kErrUnauthenticated);

namespace {

constexpr std::string_view kVersion = "v1";
constexpr size_t kMacBytes = 32;
// Half of the 32-byte HMAC. ParsePayload refuses any other length, so a new value would make
// tokens already issued malformed.
constexpr size_t kFingerprintBytes = 16;
constexpr size_t kRandomSecretBytes = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters; a tail of one or two bytes becomes two or three characters,
// without padding. A 32-byte MAC has ten full groups (40 characters) and two bytes left (3
// characters), which is the reserved (32 * 4 + 2) / 3 = 43.
std::string Base64URL(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed: 0xff would widen to 0xffffffff
  // and overwrite the neighbouring bytes in the group.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // The tail sits at the top of the 24 bits with zeros below it, which gives the zero low bits
    // that DecodeBase64URL insists on.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The value of each byte in the URL alphabet, -1 for a byte outside it.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  // Stops before the terminating NUL of the array, so a zero byte keeps the value -1.
  for (size_t i = 0; i + 1 < sizeof(kAlphabet); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

int Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// Strict decoding: the URL alphabet, no padding, and unused low bits zero, so that each byte
// string has exactly one accepted text.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // A single leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here, so the mask drops only bits that were already written out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two or four bits can be left over. "QQ" decodes to "A" with 0000 left; "QR" would give the
  // same byte but leaves 0001, so it is refused.
  if ((acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The algorithm, looked up once for every key.
EVP_MAC* HmacAlgorithm() {
  // Initialised once even under concurrent first calls and kept for the life of the process. A
  // failed fetch is kept too, and KeyedMac then uses the one-shot form.
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return kHmac;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Ids enter the payload unescaped, so a bar would shift every field after it. The range also shuts
// out spaces, control characters and non-ASCII bytes.
bool ValidID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e || c == '|') return false;
  }
  return true;
}

std::string_view KindName(AccountKind kind) {
  return kind == AccountKind::kProfile ? "profile" : "user";
}

// A count written in decimal digits only (seconds, a generation).
std::optional<int64_t> ParseCount(std::string_view s) {
  int64_t v = 0;
  // The first-digit test refuses "-5", which from_chars would accept. The largest int64 has 19
  // digits; a 19-digit text above it fails below with a range error.
  if (s.empty() || s.size() > 19 || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "12x" is caught by the end test.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Claims> ParsePayload(std::string_view payload) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t bar = payload.find('|', start);
    // A trailing bar yields an empty last part, so it counts towards the number of parts checked
    // below.
    parts.push_back(payload.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // Six parts before token generations existed; such a token is of generation 0.
  if ((parts.size() != 6 && parts.size() != 7) || parts[0] != kVersion) return std::nullopt;
  Claims c;
  if (parts[1] == "profile") {
    c.subject.kind = AccountKind::kProfile;
  } else if (parts[1] == "user") {
    c.subject.kind = AccountKind::kAdminUser;
  } else {
    return std::nullopt;
  }
  if (!ValidID(parts[2])) return std::nullopt;
  c.subject.id = std::string(parts[2]);
  auto iat = ParseCount(parts[3]);
  auto exp = ParseCount(parts[4]);
  auto fp = DecodeBase64URL(parts[5]);
  if (!iat || !exp || !fp || fp->size() != kFingerprintBytes) return std::nullopt;
  c.issued_at = absl::FromUnixSeconds(*iat);
  c.expires_at = absl::FromUnixSeconds(*exp);
  c.fingerprint = std::move(*fp);
  // A seventh part that is present but empty is refused; only a missing one leaves the generation
  // at 0.
  if (parts.size() == 7) {
    auto generation = ParseCount(parts[6]);
    if (!generation) return std::nullopt;
    c.generation = *generation;
  }
  return c;
}

}  // namespace

void KeyedMac::FreeCtx::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

// A failure at any step is not reported: keyed_ stays empty and Sum computes the same MAC from
// key_ instead.
KeyedMac::KeyedMac(std::string_view key) : key_(key) {
  EVP_MAC* hmac = HmacAlgorithm();
  if (hmac == nullptr) return;
  std::unique_ptr<EVP_MAC_CTX, FreeCtx> ctx(EVP_MAC_CTX_new(hmac));
  if (!ctx) return;
  char digest[] = "SHA256";
  // The length 0 makes OpenSSL measure the string itself, and its parameter takes a non-const
  // pointer, hence the local array.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    return;
  }
  keyed_ = std::move(ctx);
}

std::string KeyedMac::Sum(std::string_view data) const {
  if (keyed_) {
    // Works on a copy because finishing a MAC uses up its context, while keyed_ must stay at the
    // freshly keyed state and may be read by several threads.
    std::unique_ptr<EVP_MAC_CTX, FreeCtx> ctx(EVP_MAC_CTX_dup(keyed_.get()));
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    size_t len = 0;
    if (ctx &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1 &&
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1) {
      return std::string(reinterpret_cast<const char*>(out.data()), len);
    }
  }
  return HmacSha256(key_, data);
}

std::string Subject::Key() const { return absl::StrFormat("%s:%s", KindName(kind), id); }

// The signer keeps only the two derived keys, not the secret. The labels are part of the token
// format: changing one breaks the signatures or the fingerprints of tokens already issued.
Result<std::shared_ptr<const TokenSigner>> TokenSigner::Create(std::string_view secret,
                                                               absl::Duration ttl) {
  if (secret.empty()) return Error::New("token signer: empty secret");
  // Times are stored in whole seconds, so a lifetime of 0.5 seconds would truncate to an expiry
  // equal to the issue second, and the token would be expired at once.
  if (ttl < absl::Seconds(1)) return Error::New("token signer: lifetime under one second");
  // Separate keys for the two uses of the secret.
  return std::shared_ptr<const TokenSigner>(
      std::make_shared<TokenSigner>(HmacSha256(secret, "admin api token mac"),
                                    HmacSha256(secret, "admin api password fingerprint"), ttl));
}

std::string TokenSigner::Mac(std::string_view data) const { return mac_.Sum(data); }

std::string TokenSigner::Fingerprint(std::string_view password_hash) const {
  return fingerprint_.Sum(password_hash).substr(0, kFingerprintBytes);
}

bool TokenSigner::CarriesFingerprint(const Claims& claims, std::string_view fingerprint) {
  // Sizes are compared first because the comparison reads the same number of bytes from both
  // sides.
  return claims.fingerprint.size() == fingerprint.size() &&
         CRYPTO_memcmp(fingerprint.data(), claims.fingerprint.data(), fingerprint.size()) == 0;
}

Result<IssuedToken> TokenSigner::Issue(const Subject& subject, std::string_view password_hash,
                                       absl::Time now, int64_t generation) const {
  if (!ValidID(subject.id)) return Error::New("issue token: invalid subject id");
  if (generation < 0) return Error::New("issue token: negative generation");
  int64_t iat = absl::ToUnixSeconds(now);
  // The lifetime counts from the truncated second and the sum is truncated again: issue second
  // 1700000000 with 90.5 seconds expires at 1700000090.
  int64_t exp = absl::ToUnixSeconds(absl::FromUnixSeconds(iat) + ttl_);
  std::string payload =
      absl::StrFormat("%s|%s|%s|%d|%d|%s|%d", kVersion, KindName(subject.kind), subject.id, iat,
                      exp, Base64URL(Fingerprint(password_hash)), generation);
  std::string body = Base64URL(payload);
  // The MAC covers the encoded text, not the raw payload, so Verify can test it before decoding
  // anything.
  std::string mac = Base64URL(Mac(body));
  return IssuedToken{body + "." + mac, absl::FromUnixSeconds(exp)};
}

Result<Claims> TokenSigner::Verify(std::string_view token, absl::Time now) const {
  if (token.empty() || token.size() > kMaxTokenLength) return kErrTokenMalformed;
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return kErrTokenMalformed;
  }
  std::string_view body = token.substr(0, dot);
  auto mac = DecodeBase64URL(token.substr(dot + 1));
  // The exact length is required here because the comparison below reads kMacBytes bytes from the
  // decoded signature.
  if (body.empty() || !mac || mac->size() != kMacBytes) return kErrTokenMalformed;
  std::string want = Mac(body);
  // Constant-time comparison, so the timing does not show how many leading bytes matched. Nothing
  // in the payload is parsed until it passes.
  if (CRYPTO_memcmp(want.data(), mac->data(), kMacBytes) != 0) return kErrTokenSignature;
  auto payload = DecodeBase64URL(body);
  if (!payload) return kErrTokenMalformed;
  auto claims = ParsePayload(*payload);
  if (!claims) return kErrTokenMalformed;
  if (now >= claims->expires_at) return kErrTokenExpired;
  return std::move(*claims);
}

bool TokenSigner::FingerprintMatches(const Claims& claims, std::string_view password_hash) const {
  return CarriesFingerprint(claims, Fingerprint(password_hash));
}

Result<SignerFromOptions> NewTokenSigner(const TokenOptions& options) {
  SignerFromOptions out;
  std::string secret = options.secret;
  if (secret.empty()) {
    secret.resize(kRandomSecretBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                   static_cast<int>(secret.size())) != 1) {
      return Error::New("token secret: random source failed");
    }
    out.random_secret = true;
  }
  auto signer = TokenSigner::Create(secret, options.ttl);
  // Wiped before the result is examined, so both returns below come after it.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!signer.ok()) return signer.error();
  out.signer = std::move(*signer);
  return out;
}

std::optional<std::string_view> ParseBearer(std::string_view authorization) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!authorization.empty() && is_blank(authorization.front())) authorization.remove_prefix(1);
  while (!authorization.empty() && is_blank(authorization.back())) authorization.remove_suffix(1);
  constexpr std::string_view kScheme = "bearer";
  // Trailing blanks are gone by now, so "Bearer " has shrunk to the bare scheme and ends here.
  // Passing this test also means that `rest` has a first character to read.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
      return std::nullopt;
    }
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (!is_blank(rest.front())) return std::nullopt;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (is_blank(c)) return std::nullopt;
  }
  // A view into the caller's header text, valid only as long as that text is.
  return rest;
}

}  // namespace sc::auth
