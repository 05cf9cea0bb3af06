#include "internal/urlrewrite/business_db.h"

#include <algorithm>

#include "internal/store/mongo/errors.h"

namespace sc::urlrewrite {
namespace {

// Infinite, so that a long pass is not cut off; the context passed with each call is what ends it
// early.
constexpr absl::Duration kNoDeadline = absl::InfiniteDuration();

int64_t ReplyInt(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

// The position of the write error in the reply of an ordered bulk write (it holds at most one).
std::optional<int64_t> RefusedIndex(const bson_t& reply) {
  bson_iter_t it, errors, first;
  if (!bson_iter_init_find(&it, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &errors) || !bson_iter_next(&errors) ||
      !BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &first) ||
      !bson_iter_find(&first, "index") || !BSON_ITER_HOLDS_NUMBER(&first)) {
    return std::nullopt;
  }
  return bson_iter_as_int64(&first);
}

class MongoBusinessCollection final : public BusinessCollection {
 public:
  explicit MongoBusinessCollection(const mongo::Database& db, const std::string& name)
      : coll_(db.collection(name)), client_(db.client()), db_(db.name()) {}

  const std::string& name() const override { return coll_.name(); }
  Error Find(const Context& ctx, const bson_t& filter, const mongo::FindOptions& options,
             const std::function<Error(const bson_t&)>& each) const override {
    return coll_.Find(ctx, filter, options, each, kNoDeadline);
  }
  Result<std::optional<mongo::BsonPtr>> FindOne(const Context& ctx,
                                                const bson_t& filter) const override {
    return coll_.FindOne(ctx, filter, {}, kNoDeadline);
  }

  OrderedWrite InsertOrdered(const Context& ctx,
                             const std::vector<const bson_t*>& docs) const override {
    return Bulk(ctx, docs.size(), "nInserted",
                [&](mongoc_bulk_operation_t* bulk, size_t from, size_t to, bson_error_t* error) {
                  for (size_t i = from; i < to; ++i) {
                    if (!mongoc_bulk_operation_insert_with_opts(bulk, docs[i], nullptr, error)) {
                      return false;
                    }
                  }
                  return true;
                });
  }

  OrderedWrite UpdateOrdered(const Context& ctx,
                             const std::vector<UpdateStatement>& updates) const override {
    return Bulk(ctx, updates.size(), nullptr,
                [&](mongoc_bulk_operation_t* bulk, size_t from, size_t to, bson_error_t* error) {
                  for (size_t i = from; i < to; ++i) {
                    if (!mongoc_bulk_operation_update_one_with_opts(
                            bulk, updates[i].filter, updates[i].update, nullptr, error)) {
                      return false;
                    }
                  }
                  return true;
                });
  }

 private:
  // Sends statements [0, n) as ordered bulk writes on one pooled job connection: updates in
  // commands of at most kMaxUpdateStatements, inserts in one (the driver splits what the server
  // cannot take in one message). `add` appends statements [from, to) to a bulk write.
  //
  // Which statement failed: for inserts the server's write error names it and `counted` (the
  // reply's count of documents written) bounds what went in otherwise. For updates our stand-in
  // names the wrong one (always the first) or answers a refused unique key with a plain command
  // error, so when the server refused an update command of several statements, they are sent
  // again one at a time (setting fixed values twice changes nothing) until the one it refuses.
  template <typename Add>
  OrderedWrite Bulk(const Context& ctx, size_t n, const char* counted, const Add& add) const {
    OrderedWrite out;
    if (Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    Result<mongo::PooledClient> pooled =
        client_->pool(mongo::PoolKind::kJob).Pop(ctx, std::nullopt);
    if (!pooled.ok()) {
      out.err = pooled.error().Wrap("wait for a database connection");
      return out;
    }
    mongo::CollectionPtr coll(
        mongoc_client_get_collection(pooled->get(), db_.c_str(), coll_.name().c_str()));
    mongo::ScopedBson reply;
    bson_error_t error;
    // Sends [from, to) as one command; false on failure, with `reply` and `error` filled.
    auto send = [&](size_t from, size_t to) {
      // The driver initializes the reply afresh, so what an earlier send left in it goes first.
      bson_destroy(reply.get());
      bson_init(reply.get());
      mongo::ScopedBson opts;
      BSON_APPEND_BOOL(opts.get(), "ordered", true);
      mongo::BulkPtr bulk(
          mongoc_collection_create_bulk_operation_with_opts(coll.get(), opts.get()));
      return add(bulk.get(), from, to, &error) &&
             mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) != 0;
    };
    const size_t step = counted == nullptr ? kMaxUpdateStatements : n;
    for (size_t from = 0; from < n; from += step) {
      if (Error err = ctx.Err()) {
        out.err = err;
        return out;
      }
      const size_t to = std::min(n, from + step);
      if (send(from, to)) {
        out.written = to;
        continue;
      }
      const bool answered = mongo::ServerAnswered(error);
      if (counted == nullptr && answered && to - from > 1) {
        for (size_t i = from; i < to; ++i) {
          if (!send(i, i + 1)) {
            out.err = mongo::ClassifyError(error);
            out.refused_one = mongo::ServerAnswered(error);
            return out;
          }
          out.written = i + 1;
        }
        continue;
      }
      out.err = mongo::ClassifyError(error);
      if (std::optional<int64_t> at = RefusedIndex(*reply.get())) {
        out.written = from + static_cast<size_t>(*at);
        out.refused_one = true;
      } else if (counted != nullptr) {
        out.written =
            from + static_cast<size_t>(std::max<int64_t>(0, ReplyInt(*reply.get(), counted)));
      } else {
        out.refused_one = answered;  // a command of one statement
      }
      return out;
    }
    return out;
  }

  mongo::Collection coll_;
  std::shared_ptr<const mongo::Client> client_;
  std::string db_;
};

}  // namespace

std::shared_ptr<const BusinessCollection> MongoBusinessDatabase::collection(
    const std::string& name) const {
  return std::make_shared<MongoBusinessCollection>(db_, name);
}

}  // namespace sc::urlrewrite
