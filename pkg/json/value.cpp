/*
 * Keeps an object's members in one vector sorted by name without duplicates. FromMembers
 * establishes that order in bulk, Set and Erase preserve it, and Find, Set and Erase rely on it
 * for binary search.
 */
#include "pkg/json/value.h"

#include <algorithm>

namespace sc::json {

namespace {

bool NameLess(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(FromMembers(std::vector<Member>(members))) {}

// For b=1, a=2, b=3 the sort gives a=2, b=1, b=3, and the merge leaves a=2, b=3.
Object Object::FromMembers(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(), NameLess);
  // Within a run of equal names the stable sort kept source order, so the run's last element
  // is the value that a later occurrence leaves behind.
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (out > 0 && members[out - 1].first == members[i].first) {
      members[out - 1].second = std::move(members[i].second);
      continue;
    }
    // Skips moving an element onto itself, which could lose its content.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  Object o;
  o.members_ = std::move(members);
  return o;
}

const Value* Object::Find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.first < n; });
  if (it == members_.end() || it->first != name) return nullptr;
  return &it->second;
}

Value* Object::Find(std::string_view name) {
  // Reuses the const lookup; dropping const is fine because this object is not const.
  return const_cast<Value*>(std::as_const(*this).Find(name));
}

void Object::Set(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, const std::string& n) { return m.first < n; });
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
    return;
  }
  // lower_bound's position is where the new name belongs, so inserting there keeps the order.
  // Insertion may invalidate pointers obtained from Find.
  members_.emplace(it, std::move(name), std::move(value));
}

bool Object::Erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.first < n; });
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

// Insertion order does not matter, since both sides are sorted.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace sc::json
