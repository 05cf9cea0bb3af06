// The narrow view of the business database that the URL rewrite job works through, and its
// adapter over the MongoDB layer. Tests hand in a decorator that fails chosen operations.
//
// Implementations must be safe for concurrent use; the MongoDB adapter is (it holds only handles).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/mongo/client.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::urlrewrite {

// The operations the job makes on one collection. None has a deadline of its own (a pass over a
// large collection may take hours); each ends when the caller's context is done.
class BusinessCollection {
 public:
  virtual ~BusinessCollection() = default;
  virtual const std::string& name() const = 0;
  // Calls `each` per document in cursor order; an error from `each` stops and is returned.
  virtual Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
                     const std::function<Error(const bson_t&)>& each) const = 0;
  virtual Result<std::optional<mongo::BsonPtr>> FindOne(const Context& ctx,
                                                        const bson_t& filter) const = 0;
  // Ordered: stops at the first failure, keeping what was inserted before it.
  virtual Error InsertMany(const Context& ctx, const std::vector<const bson_t*>& docs) const = 0;
  virtual Error UpdateOne(const Context& ctx, const bson_t& filter, const bson_t& update) const = 0;
};

class BusinessDatabase {
 public:
  virtual ~BusinessDatabase() = default;
  virtual std::shared_ptr<const BusinessCollection> collection(const std::string& name) const = 0;
};

// The business database of the MongoDB layer.
class MongoBusinessDatabase final : public BusinessDatabase {
 public:
  explicit MongoBusinessDatabase(mongo::Database db) : db_(std::move(db)) {}
  std::shared_ptr<const BusinessCollection> collection(const std::string& name) const override;

 private:
  mongo::Database db_;
};

}  // namespace sc::urlrewrite
