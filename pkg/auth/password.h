// Password storage: argon2id hashes with a random salt for everything written from now on, and
// verification of both those and the unsalted SHA-256 hex digests found in older records.
//
// Stored hashes take one of two forms:
//   - "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>" (the standard encoded form,
//     unpadded base64), written by `HashPassword`;
//   - 64 hexadecimal digits, the SHA-256 digest of the password (legacy, read only).
// Anything else, the empty text included, matches no password.
//
// All functions are safe to call from any thread. Hashing and verifying an argon2id hash cost
// about `kArgon2.memoryKiB` of memory and tens of milliseconds of CPU; at most as many of them
// run at once as the machine has cores (2 to 8), the others wait their turn, so that a burst of
// logins cannot take memory without bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace sc::auth {

struct Argon2Params {
  uint32_t memory_ki_b = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
};

// The cost of new hashes: 19 MiB, two passes, one lane (the lowest setting the OWASP password
// storage guidance accepts). Hashes stored with other settings verify and are reported as
// needing a rehash, so changing these upgrades stored hashes at the next login.
inline constexpr Argon2Params kArgon2{19456, 2, 1};

// Salt and digest lengths of new hashes, in bytes.
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kDigestBytes = 32;

// A new argon2id hash of `password` (its bytes exactly as given; empty is allowed) with a fresh
// random salt, in the encoded form. Fails only when the random source or the hash function does.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);
// As HashPassword with explicit costs (tests, migrations).
[[nodiscard]] Result<std::string> HashPasswordWith(std::string_view password,
                                                   const Argon2Params& params);

struct PasswordCheck {
  bool match = false;
  // The stored hash verified but is of an older kind or cost: the caller should store a fresh
  // `HashPassword` of the same password.
  bool needs_rehash = false;
};

// Whether `password` matches `stored`. Legacy digests are compared in constant time; argon2id
// hashes are recomputed with their own salt and costs and compared in constant time. A malformed
// or empty `stored` never matches.
[[nodiscard]] PasswordCheck VerifyPassword(std::string_view password, std::string_view stored);

// Whether `stored` is not an argon2id hash with the current costs (`kArgon2`, `kDigestBytes`).
[[nodiscard]] bool NeedsRehash(std::string_view stored);

// Spends about the time of verifying a current argon2id hash and discards the result. Callers
// that refuse a login without a stored hash to check (unknown account, disabled account) call
// it so that the refusal takes as long as a wrong password and does not reveal which it was.
void SpendVerifyTime(std::string_view password);

// The legacy form: SHA-256 of the password's bytes as 64 lower-case hexadecimal digits. Never
// use it for new hashes; it exists to recognise and test old records.
[[nodiscard]] std::string LegacySHA256Hex(std::string_view password);

}  // namespace sc::auth
