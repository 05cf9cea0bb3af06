#include "pkg/auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

namespace sc::auth {
namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

// Each argon2id computation holds its whole memory cost for its duration, and logins come from
// outside: without a bound, a burst of concurrent logins would take memory without limit. The
// work is CPU-bound, so more computations at once than cores buys no throughput; the others wait.
std::counting_semaphore<>& HashSlots() {
  static std::counting_semaphore<> slots(std::clamp<std::ptrdiff_t>(
      static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency()), 2, 8));
  return slots;
}

// Runs `fn` holding one of the hashing slots.
template <typename Fn>
auto WithHashSlot(Fn&& fn) {
  HashSlots().acquire();
  struct Release {
    ~Release() { HashSlots().release(); }
  } release;
  return fn();
}

constexpr size_t kLegacyHexLength = size_t{2} * SHA256_DIGEST_LENGTH;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of a legacy digest, or none when `stored` is not 64 hexadecimal digits.
std::optional<std::array<unsigned char, SHA256_DIGEST_LENGTH>> DecodeLegacy(
    std::string_view stored) {
  if (stored.size() != kLegacyHexLength) return std::nullopt;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(stored[2 * i]);
    int lo = HexValue(stored[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

// Reads an unsigned decimal number and the expected separator after it.
bool ReadNumber(std::string_view& s, char sep, uint32_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != sep) {
    return false;
  }
  s.remove_prefix(static_cast<size_t>(end - s.data()) + 1);
  return true;
}

struct Argon2Header {
  Argon2Params params;
  std::string_view salt;  // unpadded base64
  std::string_view hash;  // unpadded base64
};

// Splits "$argon2id$v=19$m=..,t=..,p=..$salt$hash"; the cryptographic check is left to libargon2.
std::optional<Argon2Header> ParseArgon2id(std::string_view s) {
  if (s.substr(0, kArgon2idPrefix.size()) != kArgon2idPrefix) return std::nullopt;
  s.remove_prefix(kArgon2idPrefix.size());
  constexpr std::string_view kVersion = "v=19$m=";
  if (s.substr(0, kVersion.size()) != kVersion) return std::nullopt;
  s.remove_prefix(kVersion.size());
  Argon2Header h;
  if (!ReadNumber(s, ',', &h.params.memory_ki_b)) return std::nullopt;
  if (s.substr(0, 2) != "t=") return std::nullopt;
  s.remove_prefix(2);
  if (!ReadNumber(s, ',', &h.params.passes)) return std::nullopt;
  if (s.substr(0, 2) != "p=") return std::nullopt;
  s.remove_prefix(2);
  if (!ReadNumber(s, '$', &h.params.lanes)) return std::nullopt;
  size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  h.salt = s.substr(0, dollar);
  h.hash = s.substr(dollar + 1);
  if (h.salt.empty() || h.hash.empty() || h.hash.find('$') != std::string_view::npos) {
    return std::nullopt;
  }
  return h;
}

// Length of the unpadded base64 text of `n` bytes.
constexpr size_t Base64Length(size_t n) { return (4 * n + 2) / 3; }

}  // namespace

Result<std::string> HashPasswordWith(std::string_view password, const Argon2Params& params) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Error::New("hash password: random source failed");
  }
  size_t len = argon2_encodedlen(params.passes, params.memory_ki_b, params.lanes,
                                 static_cast<uint32_t>(salt.size()),
                                 static_cast<uint32_t>(kDigestBytes), Argon2_id);
  std::vector<char> encoded(len);
  int rc = WithHashSlot([&] {
    return argon2id_hash_encoded(params.passes, params.memory_ki_b, params.lanes, password.data(),
                                 password.size(), salt.data(), salt.size(), kDigestBytes,
                                 encoded.data(), encoded.size());
  });
  if (rc != ARGON2_OK) {
    return Error::Format("hash password: %s", argon2_error_message(rc));
  }
  return std::string(encoded.data());
}

Result<std::string> HashPassword(std::string_view password) {
  return HashPasswordWith(password, kArgon2);
}

PasswordCheck VerifyPassword(std::string_view password, std::string_view stored) {
  PasswordCheck check;
  if (auto legacy = DecodeLegacy(stored)) {
    auto digest = Sha256(password);
    check.match = CRYPTO_memcmp(digest.data(), legacy->data(), digest.size()) == 0;
    check.needs_rehash = check.match;
    return check;
  }
  if (!ParseArgon2id(stored)) return check;
  // libargon2 wants a terminated string; it recomputes with the stored salt and costs and
  // compares in constant time.
  std::string encoded(stored);
  check.match = WithHashSlot([&] {
                  return argon2id_verify(encoded.c_str(), password.data(), password.size());
                }) == ARGON2_OK;
  check.needs_rehash = check.match && NeedsRehash(stored);
  return check;
}

bool NeedsRehash(std::string_view stored) {
  auto h = ParseArgon2id(stored);
  if (!h) return true;
  return h->params.memory_ki_b != kArgon2.memory_ki_b || h->params.passes != kArgon2.passes ||
         h->params.lanes != kArgon2.lanes || h->hash.size() != Base64Length(kDigestBytes);
}

void SpendVerifyTime(std::string_view password) {
  static constexpr std::array<unsigned char, kSaltBytes> kSalt{};
  std::array<unsigned char, kDigestBytes> out{};
  // The result is thrown away; only the time spent matters.
  (void)WithHashSlot([&] {
    return argon2id_hash_raw(kArgon2.passes, kArgon2.memory_ki_b, kArgon2.lanes, password.data(),
                             password.size(), kSalt.data(), kSalt.size(), out.data(), out.size());
  });
}

std::string LegacySHA256Hex(std::string_view password) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = Sha256(password);
  std::string out;
  out.reserve(kLegacyHexLength);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace sc::auth
