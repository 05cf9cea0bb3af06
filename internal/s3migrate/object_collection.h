// The narrow view of the business collection `s3` that the migration works through, and its
// adapter over the MongoDB layer. Tests hand in an in-memory collection with failure switches.
//
// Implementations must be safe for concurrent use; the MongoDB adapter is (it holds a handle).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/store/mongo/client.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::s3migrate {

class ObjectCollection {
 public:
  virtual ~ObjectCollection() = default;
  // The number of matching documents, counting at most `limit` when it is positive.
  virtual Result<int64_t> Count(const Context& ctx, const bson_t& filter, int64_t limit) const = 0;
  // Calls `each` per matching document in cursor order. Returns the cursor's error, if any,
  // after the documents delivered before it; an error from `each` stops and is returned.
  virtual Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
                     const std::function<Error(const bson_t&)>& each) const = 0;
  virtual Result<mongo::UpdateResult> UpdateOne(const Context& ctx, const bson_t& filter,
                                                const bson_t& update) const = 0;
  // One update of every matching document: a single statement, however many documents it
  // selects.
  virtual Result<mongo::UpdateResult> UpdateMany(const Context& ctx, const bson_t& filter,
                                                 const bson_t& update) const = 0;
  // Whether an index leads with `engine` and then `name`, the keys of the job's lookups.
  virtual Result<bool> HasEngineNameIndex(const Context& ctx) const = 0;
};

// The collection of the MongoDB layer. No operation has a deadline of its own (the walk over the
// records may last hours, and counting a large collection may take longer than a store call);
// each ends when the caller's context is done or the connection's socket time-out strikes.
std::shared_ptr<const ObjectCollection> NewMongoObjectCollection(const mongo::Database& db,
                                                                 const std::string& name);

}  // namespace sc::s3migrate
