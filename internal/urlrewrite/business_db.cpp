/*
 * Adapts the MongoDB layer to the interfaces of the URL rewrite job: MongoBusinessDatabase hands
 * out a wrapper per collection, and the wrapper forwards each operation with no deadline, passing
 * errors through unchanged.
 */
#include "internal/urlrewrite/business_db.h"

namespace sc::urlrewrite {
namespace {

// Infinite, so that a long pass is not cut off; the context passed with each call is what ends it
// early.
constexpr absl::Duration kNoDeadline = absl::InfiniteDuration();

class MongoBusinessCollection final : public BusinessCollection {
 public:
  explicit MongoBusinessCollection(mongo::Collection coll) : coll_(std::move(coll)) {}

  const std::string& name() const override { return coll_.name(); }
  Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
             const std::function<Error(const bson_t&)>& each) const override {
    return coll_.Find(ctx, filter, options, each, kNoDeadline);
  }
  Result<std::optional<mongo::BsonPtr>> FindOne(const Context& ctx,
                                                const bson_t& filter) const override {
    return coll_.FindOne(ctx, filter, {}, kNoDeadline);
  }
  Error InsertMany(const Context& ctx, const std::vector<const bson_t*>& docs) const override {
    return coll_.InsertMany(ctx, docs, kNoDeadline);
  }
  Error UpdateOne(const Context& ctx, const bson_t& filter, const bson_t& update) const override {
    return coll_.UpdateOne(ctx, filter, update, false, kNoDeadline).error();
  }

 private:
  mongo::Collection coll_;
};

}  // namespace

std::shared_ptr<const BusinessCollection> MongoBusinessDatabase::collection(
    const std::string& name) const {
  // Makes a new wrapper on each call; the caller shares its ownership.
  return std::make_shared<MongoBusinessCollection>(db_.collection(name));
}

}  // namespace sc::urlrewrite
