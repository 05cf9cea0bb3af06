// Signed bearer tokens for the admin API.
//
// A token names the account it was issued to (`Subject`), when it was issued and when it
// expires, and carries a keyed fingerprint of the account's password hash at issue time, so a
// later password change makes every older token of that account fail the account check (see
// access_guard.h), and the account's token generation at issue time, which the account moves on
// to end every token issued before (a sign-out, a disable). Tokens issued before generations
// existed carry none and count as generation 0. The token is base64url (no padding) of a small text
// payload, a dot, and base64url of the payload's HMAC-SHA256. The payload is readable by its holder
// but reveals nothing about the password: the fingerprint is keyed by the server's secret.
//
// A `TokenSigner` is immutable after construction and safe for concurrent use.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/auth/role.h"
#include "pkg/errors/errors.h"

namespace sc::auth {

// Every refusal of a token or of its account has this error as its cause, so
// `Is(err, kErrUnauthenticated)` tells a refusal (answer 401) from a failure to look the account
// up. The specific sentinels below tell the reasons apart for logs and tests.
extern const Error kErrUnauthenticated;  // "unauthenticated"
extern const Error kErrNoToken;          // "missing bearer token"
extern const Error kErrTokenMalformed;   // "malformed token"
extern const Error kErrTokenSignature;   // "invalid token signature"
extern const Error kErrTokenExpired;     // "token expired"
extern const Error kErrAccountRevoked;   // "account disabled, removed or password changed"

// The two kinds of account that can sign in.
enum class AccountKind { kProfile, kAdminUser };

// Who a token was issued to: the kind of account and its id (24 hexadecimal digits for our
// records; any printable ASCII text without '|' is accepted).
struct Subject {
  AccountKind kind = AccountKind::kProfile;
  std::string id;

  // "profile:<id>" or "user:<id>", a stable key for caches and logs.
  std::string Key() const;
  friend bool operator==(const Subject&, const Subject&) = default;
};

// What a verified token says.
struct Claims {
  Subject subject;
  absl::Time issued_at;     // whole seconds
  absl::Time expires_at;    // whole seconds
  std::string fingerprint;  // raw bytes; compare with TokenSigner::FingerprintMatches
  int64_t generation = 0;   // the account's token generation at issue time

  // Not in the token: the account's name and role as the access guard's account check found
  // them (AccessGuard::Check, CheckAccount); a verified token alone leaves them empty and kViewer.
  std::string account;
  Role role = Role::kViewer;
};

struct IssuedToken {
  std::string token;
  absl::Time expires_at;
};

inline constexpr absl::Duration kDefaultTokenTTL = absl::Hours(12);
// Tokens longer than this are refused as malformed before any work is done on them.
inline constexpr size_t kMaxTokenLength = 1024;

// HMAC-SHA256 under one key. The key is set up once; each use copies that state rather than
// looking the algorithm up and keying it again. Safe for concurrent use.
class KeyedMac {
 public:
  explicit KeyedMac(std::string_view key);

  // The 32-byte MAC of `data`.
  [[nodiscard]] std::string Sum(std::string_view data) const;

 private:
  struct FreeCtx {
    void operator()(EVP_MAC_CTX* ctx) const;
  };
  std::string key_;  // for the one-shot form, should the keyed state be unavailable
  std::unique_ptr<EVP_MAC_CTX, FreeCtx> keyed_;
};

class TokenSigner {
 public:
  // A signer with `secret` (any non-empty bytes) and token lifetime `ttl` (positive).
  [[nodiscard]] static Result<std::shared_ptr<const TokenSigner>> Create(std::string_view secret,
                                                                         absl::Duration ttl);

  // A token for `subject` whose account's stored password hash is `password_hash` and whose
  // token generation is `generation` (not negative), issued at `now` (truncated to whole seconds)
  // and expiring `ttl()` later. Fails for an id that is empty, not printable ASCII or holds '|',
  // and for a negative generation.
  [[nodiscard]] Result<IssuedToken> Issue(const Subject& subject, std::string_view password_hash,
                                          absl::Time now, int64_t generation = 0) const;

  // The claims of `token` when it is well formed, signed with this signer's secret and not
  // expired at `now` (a token is expired from its expiry second on). Refusals, in the order they
  // are tested: kErrTokenMalformed (shape, length, encoding), kErrTokenSignature,
  // kErrTokenMalformed (payload), kErrTokenExpired. The account itself is not checked here.
  [[nodiscard]] Result<Claims> Verify(std::string_view token, absl::Time now) const;

  // Whether `claims` were issued while the account's password hash was `password_hash`.
  // Constant time in the fingerprint.
  [[nodiscard]] bool FingerprintMatches(const Claims& claims, std::string_view password_hash) const;

  // The fingerprint (raw bytes) of `password_hash` that tokens issued under it carry, for a
  // caller that keeps it with the account instead of computing it at every check.
  [[nodiscard]] std::string Fingerprint(std::string_view password_hash) const;
  // Whether `claims` carry `fingerprint`. Constant time in the fingerprint.
  [[nodiscard]] static bool CarriesFingerprint(const Claims& claims, std::string_view fingerprint);

  absl::Duration ttl() const { return ttl_; }

  // Use Create.
  TokenSigner(std::string_view mac_key, std::string_view fingerprint_key, absl::Duration ttl)
      : mac_(mac_key), fingerprint_(fingerprint_key), ttl_(ttl) {}

 private:
  std::string Mac(std::string_view data) const;

  KeyedMac mac_;
  KeyedMac fingerprint_;
  absl::Duration ttl_;
};

// What a program's signer is made from.
struct TokenOptions {
  std::string secret;  // empty: a random one, made for this process
  absl::Duration ttl = kDefaultTokenTTL;
};

struct SignerFromOptions {
  std::shared_ptr<const TokenSigner> signer;
  // The secret was empty and a random one was made: tokens die with this process. The caller
  // logs a warning.
  bool random_secret = false;
};
// Fails only when the random source fails, or for a TTL under one second.
[[nodiscard]] Result<SignerFromOptions> NewTokenSigner(const TokenOptions& options);

// The token of an `Authorization` header value "Bearer <token>" (the scheme in any letter case,
// one or more blanks before the token, none after); none for anything else.
[[nodiscard]] std::optional<std::string_view> ParseBearer(std::string_view authorization);

}  // namespace sc::auth
