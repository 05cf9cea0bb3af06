// The narrow interface over the instances' heartbeats (`worker_registry`) that the admin API
// reads. Implementations (mongo::WorkerRegistryStore, the tests' fakes) are safe for concurrent
// use.
#pragma once

#include <vector>

#include "internal/store/model/instance.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::store {

class InstanceLister {
 public:
  virtual ~InstanceLister() = default;
  // Every instance's document, live, stopped and swept alike.
  virtual Result<std::vector<model::InstanceRecord>> ListInstances(const Context& ctx) const = 0;
};

}  // namespace sc::store
