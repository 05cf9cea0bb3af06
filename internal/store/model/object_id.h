// A MongoDB ObjectID: 12 bytes, written as 24 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sc::model {

class ObjectID {
 public:
  ObjectID() = default;  // the zero id, which stands for "not assigned yet"
  explicit ObjectID(const std::array<uint8_t, 12>& bytes) : bytes_(bytes) {}

  // A fresh id (timestamp, process-unique random part, counter).
  static ObjectID New();
  // Parses exactly 24 hexadecimal digits (either case); anything else gives none.
  static std::optional<ObjectID> FromHex(std::string_view hex);

  std::string Hex() const;
  bool IsZero() const;
  const std::array<uint8_t, 12>& bytes() const { return bytes_; }

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted comparison
  friend auto operator<=>(const ObjectID&, const ObjectID&) = default;

 private:
  std::array<uint8_t, 12> bytes_{};
};

}  // namespace sc::model
