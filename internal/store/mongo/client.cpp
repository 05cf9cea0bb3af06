#include "internal/store/mongo/client.h"

#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/errors.h"

namespace sc::mongo {
namespace {

void DropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // Failures reach callers as error values; the driver's own chatter (including its warning
    // about endSessions on servers that lack it) would only clutter the process's log.
    mongoc_log_set_handler(DropDriverLog, nullptr);
  });
}

// The deadline of one operation: `timeout` from now, or the context's when that is sooner.
std::optional<absl::Time> OpDeadline(const Context& ctx, absl::Duration timeout) {
  std::optional<absl::Time> deadline;
  if (timeout != absl::InfiniteDuration()) deadline = absl::Now() + timeout;
  if (auto inherited = ctx.Deadline(); inherited && (!deadline || *inherited < *deadline)) {
    deadline = inherited;
  }
  return deadline;
}

// Fails when the context is done or the deadline has passed; otherwise ok.
Error CheckLive(const Context& ctx, const std::optional<absl::Time>& deadline) {
  if (Error err = ctx.Err()) return err;
  if (deadline && absl::Now() >= *deadline) return kDeadlineExceeded;
  return Error();
}

// Adds maxTimeMS for the time left, so the server gives up no later than we do.
void AppendMaxTime(bson_t* opts, const std::optional<absl::Time>& deadline) {
  if (!deadline) return;
  int64_t ms = absl::ToInt64Milliseconds(*deadline - absl::Now());
  BSON_APPEND_INT64(opts, "maxTimeMS", ms < 1 ? 1 : ms);
}

class ScopedCollection {
 public:
  ScopedCollection(const Client& client, const std::string& db, const std::string& name)
      : pooled_(client),
        coll_(mongoc_client_get_collection(pooled_.get(), db.c_str(), name.c_str())) {}
  mongoc_collection_t* get() const { return coll_.get(); }

 private:
  PooledClient pooled_;  // declared first: released after the collection handle
  CollectionPtr coll_;
};

int64_t ReplyInt(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

UpdateResult ParseUpdateReply(const bson_t& reply) {
  UpdateResult r;
  r.matched = ReplyInt(reply, "matchedCount");
  r.modified = ReplyInt(reply, "modifiedCount");
  r.upserted = ReplyInt(reply, "upsertedCount");
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "upsertedId") && BSON_ITER_HOLDS_OID(&it)) {
    std::array<uint8_t, 12> bytes;
    const bson_oid_t* oid = bson_iter_oid(&it);
    std::copy(std::begin(oid->bytes), std::end(oid->bytes), bytes.begin());
    r.upsertedID = model::ObjectID(bytes);
  }
  return r;
}

}  // namespace

PooledClient::PooledClient(const Client& owner)
    : pool_(owner.pool()), client_(mongoc_client_pool_pop(pool_)) {}

PooledClient::~PooledClient() {
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
}

PooledClient::PooledClient(PooledClient&& other) noexcept
    : pool_(other.pool_), client_(other.client_) {
  other.client_ = nullptr;
}

Error Client::Ping(const Context& ctx, absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  PooledClient pooled(*this);
  ScopedBson cmd, reply;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  bson_error_t error;
  if (!mongoc_client_command_simple(pooled.get(), "admin", cmd.get(), nullptr, reply.get(),
                                    &error)) {
    return ClassifyError(error);
  }
  return CheckLive(ctx, deadline);
}

Error Collection::Find(const Context& ctx, const bson_t& filter, const FindOptions& options,
                       const std::function<Error(const bson_t&)>& each,
                       absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson opts;
  if (options.sort) BSON_APPEND_DOCUMENT(opts.get(), "sort", options.sort);
  if (options.projection) BSON_APPEND_DOCUMENT(opts.get(), "projection", options.projection);
  if (options.limit > 0) BSON_APPEND_INT64(opts.get(), "limit", options.limit);
  if (options.skip > 0) BSON_APPEND_INT64(opts.get(), "skip", options.skip);
  if (options.batchSize > 0) BSON_APPEND_INT32(opts.get(), "batchSize", options.batchSize);
  AppendMaxTime(opts.get(), deadline);
  ScopedCollection coll(*client_, db_, name_);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), &filter, opts.get(), nullptr));
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (Error err = each(*doc)) return err;
    if (Error err = CheckLive(ctx, deadline)) return err;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return ClassifyError(error);
  return Error();
}

Result<std::optional<BsonPtr>> Collection::FindOne(const Context& ctx, const bson_t& filter,
                                                   const FindOptions& options,
                                                   absl::Duration timeout) const {
  std::optional<BsonPtr> found;
  FindOptions one = options;
  one.limit = 1;
  Error err = Find(
      ctx, filter, one,
      [&](const bson_t& doc) {
        found = CopyDoc(doc);
        return Error();
      },
      timeout);
  if (err) return err;
  return found;
}

Result<int64_t> Collection::Count(const Context& ctx, const bson_t& filter, int64_t limit,
                                  absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson opts;
  if (limit > 0) BSON_APPEND_INT64(opts.get(), "limit", limit);
  AppendMaxTime(opts.get(), deadline);
  ScopedCollection coll(*client_, db_, name_);
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll.get(), &filter, opts.get(), nullptr,
                                                nullptr, &error);
  if (n < 0) return ClassifyError(error);
  return n;
}

Result<std::optional<model::ObjectID>> Collection::InsertOne(const Context& ctx,
                                                             const bson_t& doc,
                                                             absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson with_id;
  const bson_t* to_insert = &doc;
  std::optional<model::ObjectID> id;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, "_id")) {
    if (BSON_ITER_HOLDS_OID(&it)) {
      std::array<uint8_t, 12> bytes;
      const bson_oid_t* oid = bson_iter_oid(&it);
      std::copy(std::begin(oid->bytes), std::end(oid->bytes), bytes.begin());
      id = model::ObjectID(bytes);
    }
  } else {
    model::ObjectID fresh = model::ObjectID::New();
    bson_oid_t oid;
    bson_oid_init_from_data(&oid, fresh.bytes().data());
    BSON_APPEND_OID(with_id.get(), "_id", &oid);
    bson_concat(with_id.get(), &doc);
    to_insert = with_id.get();
    id = fresh;
  }
  ScopedCollection coll(*client_, db_, name_);
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), to_insert, nullptr, nullptr, &error)) {
    return ClassifyError(error);
  }
  return id;
}

Error Collection::InsertMany(const Context& ctx, const std::vector<const bson_t*>& docs,
                             absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  if (docs.empty()) return Error();
  ScopedBson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", true);
  ScopedCollection coll(*client_, db_, name_);
  bson_error_t error;
  std::vector<const bson_t*> list = docs;
  if (!mongoc_collection_insert_many(coll.get(), list.data(), list.size(), opts.get(), nullptr,
                                     &error)) {
    return ClassifyError(error);
  }
  return Error();
}

Result<UpdateResult> Collection::UpdateOne(const Context& ctx, const bson_t& filter,
                                           const bson_t& update, bool upsert,
                                           absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson opts, reply;
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  ScopedCollection coll(*client_, db_, name_);
  bson_error_t error;
  if (!mongoc_collection_update_one(coll.get(), &filter, &update, opts.get(), reply.get(),
                                    &error)) {
    return ClassifyError(error);
  }
  return ParseUpdateReply(*reply.get());
}

Result<UpdateResult> Collection::UpdateMany(const Context& ctx, const bson_t& filter,
                                            const bson_t& update, absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson reply;
  ScopedCollection coll(*client_, db_, name_);
  bson_error_t error;
  if (!mongoc_collection_update_many(coll.get(), &filter, &update, nullptr, reply.get(),
                                     &error)) {
    return ClassifyError(error);
  }
  return ParseUpdateReply(*reply.get());
}

Result<int64_t> Collection::DeleteMany(const Context& ctx, const bson_t& filter,
                                       absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson reply;
  ScopedCollection coll(*client_, db_, name_);
  bson_error_t error;
  if (!mongoc_collection_delete_many(coll.get(), &filter, nullptr, reply.get(), &error)) {
    return ClassifyError(error);
  }
  return ReplyInt(*reply.get(), "deletedCount");
}

Result<Databases> ConnectURI(const Context& ctx, const std::string& uri_text,
                             const std::string& meta_db, const std::string& business_db) {
  InitDriverOnce();
  bson_error_t error;
  std::string full = uri_text;
  // Bound every call: a frozen server must not hang a store operation past its deadline.
  full += (full.find('?') == std::string::npos ? "?" : "&");
  // A read is not retried: its one attempt already takes the whole deadline.
  full += "connectTimeoutMS=5000&socketTimeoutMS=5000&serverSelectionTimeoutMS=5000&retryReads=false";
  UriPtr uri(mongoc_uri_new_with_error(full.c_str(), &error));
  if (!uri) return Error::New(absl::StrCat("error parsing uri: ", error.message));
  // A URI with user information must name a user; refuse it before any network traffic.
  const size_t scheme_end = full.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = full.find('@', host_start);
  const size_t slash = full.find('/', host_start);
  const bool has_userinfo = at != std::string::npos && (slash == std::string::npos || at < slash);
  const char* user = mongoc_uri_get_username(uri.get());
  if (has_userinfo && (user == nullptr || *user == '\0')) {
    return Error::New("error parsing uri: username required if URI contains user info");
  }
  PoolPtr pool(mongoc_client_pool_new(uri.get()));
  if (!pool) return Error::New("error creating client: invalid client options");
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_set_appname(pool.get(), "scheduler-center");
  auto client = std::make_shared<const Client>(std::move(pool));
  if (Error err = client->Ping(ctx, absl::Seconds(5))) return err;
  return Databases{client, Database(client, meta_db), Database(client, business_db)};
}

Result<Databases> Connect(const Context& ctx, const config::Config& cfg) {
  return ConnectURI(ctx, cfg.MongoURI(), cfg.SchedulerMongoDatabase, cfg.BusinessMongoDatabase);
}

void Disconnect(Databases& dbs) {
  dbs.MetaDB = Database();
  dbs.BusinessDB = Database();
  dbs.client.reset();
}

}  // namespace sc::mongo
