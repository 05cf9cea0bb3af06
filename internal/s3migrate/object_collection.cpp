#include "internal/s3migrate/object_collection.h"

#include <cstring>

#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/wrappers.h"

namespace sc::s3migrate {
namespace {

// Find runs its callback, and with it each object copy, before it returns, so a finite limit on
// that call would have to cover the copies too.
constexpr absl::Duration kNoDeadline = absl::InfiniteDuration();

// Whether the key document of an index starts with `engine`, then `name` (either direction).
bool LeadsWithEngineName(const bson_t& key) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &key)) return false;
  for (const char* want : {"engine", "name"}) {
    if (!bson_iter_next(&it) || std::strcmp(bson_iter_key(&it), want) != 0) return false;
  }
  return true;
}

class MongoObjectCollection final : public ObjectCollection {
 public:
  MongoObjectCollection(mongo::Database db, const std::string& name)
      : db_(std::move(db)), coll_(db_.collection(name)) {}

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
  Result<mongo::UpdateResult> UpdateMany(const Context& ctx, const bson_t& filter,
                                         const bson_t& update) const override {
    return coll_.UpdateMany(ctx, filter, update, kNoDeadline);
  }

  // The collection's indexes all come back in the first batch: a collection has at most 64.
  Result<bool> HasEngineNameIndex(const Context& ctx) const override {
    mongo::ScopedBson cmd;
    mongo::AppendString(cmd.get(), "listIndexes", coll_.name());
    Result<mongo::BsonPtr> reply = db_.RunCommand(ctx, *cmd.get(), kNoDeadline);
    if (!reply.ok()) return reply.error();
    bson_iter_t it, batch;
    if (!bson_iter_init(&it, reply->get()) ||
        !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
        !BSON_ITER_HOLDS_ARRAY(&batch) || !bson_iter_recurse(&batch, &it)) {
      return Error::New("listIndexes: no index list in the reply");
    }
    while (bson_iter_next(&it)) {
      bson_iter_t key;
      if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &key) ||
          !bson_iter_find(&key, "key") || !BSON_ITER_HOLDS_DOCUMENT(&key)) {
        continue;
      }
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&key, &len, &data);
      bson_t doc;
      if (bson_init_static(&doc, data, len) && LeadsWithEngineName(doc)) return true;
    }
    return false;
  }

 private:
  mongo::Database db_;
  mongo::Collection coll_;
};

}  // namespace

std::shared_ptr<const ObjectCollection> NewMongoObjectCollection(const mongo::Database& db,
                                                                 const std::string& name) {
  return std::make_shared<MongoObjectCollection>(db, name);
}

}  // namespace sc::s3migrate
