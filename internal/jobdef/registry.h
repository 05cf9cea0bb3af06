// The handlers by key. Filled once at construction, read-only afterwards, so safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/jobdef/handler.h"

namespace sc::jobdef {

class Registry {
 public:
  // A later handler with the same key replaces an earlier one.
  explicit Registry(const std::vector<std::shared_ptr<const Handler>>& handlers);
  // The handler of exactly that key, or null.
  std::shared_ptr<const Handler> Get(const std::string& key) const;
  // Every handler, in no particular order.
  std::vector<std::shared_ptr<const Handler>> List() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const Handler>> items_;
};

std::shared_ptr<const Registry> NewRegistry(
    const std::vector<std::shared_ptr<const Handler>>& handlers);

}  // namespace sc::jobdef
