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
#include "internal/store/write_batches.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::urlrewrite {

// The most statements one update command carries (see store::kMaxUpdateStatements); the job's
// write batches are this size, so that a batch's updates are one command. On the stand-in a
// batch's time is its statements' own (each a read and a write of its document), so larger
// commands would share little more.
using store::kMaxUpdateStatements;

// One statement of an ordered update: the document the filter selects gets the update document.
struct UpdateStatement {
  const bson_t* filter;
  const bson_t* update;
};

// The outcome of an ordered write of several statements (documents inserted, or updates).
struct OrderedWrite {
  // How many statements, from the first, are known to be written: all of them when `err` is none.
  size_t written = 0;
  Error err;
  // The server refused statement `written` alone (a duplicate key, a field it cannot set), so the
  // statements after it were not tried and may be sent again. Otherwise (a lost connection, a
  // cancelled run) nothing is known of the statements after `written`.
  bool refused_one = false;
};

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
  // Both writes send their statements in one command and stop at the first failure, keeping what
  // was written before it. No statement list may be empty.
  virtual OrderedWrite InsertOrdered(const Context& ctx,
                                     const std::vector<const bson_t*>& docs) const = 0;
  virtual OrderedWrite UpdateOrdered(const Context& ctx,
                                     const std::vector<UpdateStatement>& updates) const = 0;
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
