/*
 * Converts 12-byte ids to and from hexadecimal text and draws fresh ones from libbson. Parsing
 * takes either letter case while printing writes lower case, so a parsed id may print differently
 * from its input.
 */
#include "internal/store/model/object_id.h"

#include <bson/bson.h>

namespace sc::model {

ObjectID ObjectID::New() {
  bson_oid_t oid;
  // A null context makes libbson use its default one.
  bson_oid_init(&oid, nullptr);
  std::array<uint8_t, 12> bytes;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), bytes.begin());
  return ObjectID(bytes);
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 12> bytes;
  for (size_t i = 0; i < 12; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "a4" gives 10 << 4 | 4 = 164.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ObjectID(bytes);
}

std::string ObjectID::Hex() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return out;
}

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace sc::model
