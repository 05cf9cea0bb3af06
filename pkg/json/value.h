// A decoded JSON value of any kind, as a generic decoder produces it.
//
// Numbers are held as doubles, as JavaScript and Go's `any` decoding hold them, so integers beyond
// 2^53 lose precision. Objects keep their members sorted by name in byte order with unique names,
// which is the order the compact writer emits. A Value is a plain value type: copies are deep,
// and distinct values may be used from different threads; one value is not safe for concurrent
// mutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sc::json {

class Value;

// The members of a JSON object, sorted by name with each name once. Its inline members are
// defined after Value, which their member type needs complete.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Members in source order; a repeated name keeps its last value, as a decoder filling a map does.
  static Object FromMembers(std::vector<Member> members);

  size_t size() const;
  bool empty() const;

  // The member's value, or null when there is none.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Sets the member, replacing the value of an existing member of that name.
  void Set(std::string name, Value value);
  // Removes the member; false when there was none.
  bool Erase(std::string_view name);

  // Iteration in name order. Member values may be changed in place; names must not be.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;

  Value() = default;                                 // null
  Value(std::nullptr_t) {}                           // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                           // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                         // NOLINT(google-explicit-constructor)
  Value(int i) : v_(static_cast<double>(i)) {}       // NOLINT(google-explicit-constructor)
  Value(int64_t i) : v_(static_cast<double>(i)) {}   // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}               // NOLINT(google-explicit-constructor)
  Value(Object o) : v_(std::move(o)) {}              // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; the value must be of the kind asked for (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Structural equality; numbers compare as doubles (so 0 equals -0).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // The order of the alternatives follows Kind.
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

}  // namespace sc::json
