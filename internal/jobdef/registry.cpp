/*
 * Indexes shared handlers by the key they report, so that a lookup is one hash search and the map
 * shares ownership with its callers.
 */
#include "internal/jobdef/registry.h"

namespace sc::jobdef {

Registry::Registry(const std::vector<std::shared_ptr<const Handler>>& handlers) {
  items_.reserve(handlers.size());
  // Assignment through `[]` overwrites, which makes the last duplicate win; `emplace` would keep
  // the first.
  for (const auto& h : handlers) items_[h->Key()] = h;
}

std::shared_ptr<const Handler> Registry::Get(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Handler>> Registry::List() const {
  std::vector<std::shared_ptr<const Handler>> out;
  out.reserve(items_.size());
  for (const auto& [key, h] : items_) out.push_back(h);
  return out;
}

std::shared_ptr<const Registry> NewRegistry(
    const std::vector<std::shared_ptr<const Handler>>& handlers) {
  return std::make_shared<const Registry>(handlers);
}

}  // namespace sc::jobdef
