/*
 * Forwards the migration's collection operations to a MongoDB collection handle, passing an
 * infinite deadline with each call.
 */
#include "internal/s3migrate/object_collection.h"

namespace sc::s3migrate {
namespace {

// Find runs its callback, and with it each object copy, before it returns, so a finite limit on
// that call would have to cover the copies too.
constexpr absl::Duration kNoDeadline = absl::InfiniteDuration();

class MongoObjectCollection final : public ObjectCollection {
 public:
  explicit MongoObjectCollection(mongo::Collection coll) : coll_(std::move(coll)) {}

  Result<int64_t> Count(const Context& ctx, const bson_t& filter, int64_t limit) const override {
    return coll_.Count(ctx, filter, limit, kNoDeadline);
  }
  Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
             const std::function<Error(const bson_t&)>& each) const override {
    return coll_.Find(ctx, filter, options, each, kNoDeadline);
  }
  Result<mongo::UpdateResult> UpdateOne(const Context& ctx, const bson_t& filter,
                                        const bson_t& update) const override {
    return coll_.UpdateOne(ctx, filter, update, false, kNoDeadline);
  }

 private:
  mongo::Collection coll_;
};

}  // namespace

// Takes the handle by value and moves it into the adapter.
std::shared_ptr<const ObjectCollection> NewMongoObjectCollection(mongo::Collection coll) {
  return std::make_shared<MongoObjectCollection>(std::move(coll));
}

}  // namespace sc::s3migrate
