/*
 * Runs MongoDB operations on pooled driver clients. A Collection or Database call works out its
 * deadline, takes a client from the pool that KindOf picks, makes the driver call and turns a
 * driver failure into an Error through ClassifyError. The client returns to its pool when the
 * PooledClient that holds it is destroyed, and that push wakes a caller waiting in Pop. ConnectURI
 * has to run first: it sets up the driver once, builds the three pools and pings the server before
 * it hands out any Databases.
 */
#include "internal/store/mongo/client.h"

#include <sasl/sasl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/errors.h"

namespace sc::mongo {
namespace {

void DropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

// The driver sets up Cyrus SASL when it is loaded, and Cyrus then loads every plugin the system
// has (with the libraries they need) for the life of the process. We sign in with SCRAM, which
// the driver does itself; Cyrus would only serve GSSAPI, which our settings never ask for. So
// Cyrus is ended (which unloads its plugins) and set up again with no plugin path, before any
// connection is made. Where the driver has not set it up yet, the end is a no-op and its own
// set-up later finds Cyrus running.
void StartSaslWithoutPlugins() {
  sasl_client_done();
  // Writable storage, because sasl_set_path takes a non-const pointer. The path is set before
  // sasl_client_init, which is when plugins are looked up.
  static char no_plugins[] = "";
  sasl_set_path(SASL_PATH_TYPE_PLUGIN, no_plugins);
  sasl_client_init(nullptr);
}

// Every ConnectURI comes through here. With call_once, a second thread connecting at the same
// moment waits until the set-up is complete instead of using a half-initialised driver.
void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartSaslWithoutPlugins();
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
  // With a 5 s timeout and a context that ends in 2 s, the result is the context's deadline. It
  // stays empty only when the timeout is infinite and the context has no deadline, and then
  // nothing but cancellation ends the wait for a client.
  if (auto inherited = ctx.Deadline(); inherited && (!deadline || *inherited < *deadline)) {
    deadline = inherited;
  }
  return deadline;
}

// Fails when the context is done or the deadline has passed; otherwise ok.
Error CheckLive(const Context& ctx, const std::optional<absl::Time>& deadline) {
  // The context is asked first, so a cancelled call reports the context's own error even if its
  // deadline has passed as well.
  if (Error err = ctx.Err()) return err;
  if (deadline && absl::Now() >= *deadline) return kDeadlineExceeded;
  return Error();
}

// Adds maxTimeMS for the time left, so the server gives up no later than we do.
void AppendMaxTime(bson_t* opts, const std::optional<absl::Time>& deadline) {
  if (!deadline) return;
  int64_t ms = absl::ToInt64Milliseconds(*deadline - absl::Now());
  // The server reads a maxTimeMS of 0 as no limit, so the value never goes below 1: 0.4 ms left
  // converts to 0 and a deadline already passed to a negative number, and both are sent as 1.
  BSON_APPEND_INT64(opts, "maxTimeMS", ms < 1 ? 1 : ms);
}

// The pool of a call: an infinite timeout marks a job's call (see PoolKind).
PoolKind KindOf(absl::Duration timeout, PoolKind job_kind) {
  // job_kind matters only for an infinite timeout. Find passes kJobCursor and the other collection
  // and database calls kJob; with a finite timeout they all share the store pool.
  return timeout == absl::InfiniteDuration() ? job_kind : PoolKind::kStore;
}

// A collection handle on a pooled client, both released when this goes.
class ScopedCollection {
 public:
  // May block in Pop until a client is free, the context ends or the deadline passes. The wrapped
  // text tells a failure to get a client from a failure of the command itself.
  static Result<ScopedCollection> Open(const Client& client, PoolKind kind, const Context& ctx,
                                       const std::optional<absl::Time>& deadline,
                                       const std::string& db, const std::string& name) {
    Result<PooledClient> pooled = client.pool(kind).Pop(ctx, deadline);
    if (!pooled.ok()) return pooled.error().Wrap("wait for a database connection");
    return ScopedCollection(std::move(*pooled), db, name);
  }
  mongoc_collection_t* get() const { return coll_.get(); }

 private:
  // The handle is made from the member pooled_, not from the parameter, which has been moved from
  // by then. This relies on pooled_ being initialised first, in declaration order.
  ScopedCollection(PooledClient pooled, const std::string& db, const std::string& name)
      : pooled_(std::move(pooled)),
        coll_(mongoc_client_get_collection(pooled_.get(), db.c_str(), name.c_str())) {}

  PooledClient pooled_;  // declared first: released after the collection handle
  CollectionPtr coll_;
};

// Accepts any of the BSON number types, so it does not matter whether a count arrives as 32 or 64
// bits. A key that is missing or not a number reads as 0.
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
  // An upsert whose _id is not an ObjectID, such as a string, still counts in upserted but leaves
  // upserted_id at its default.
  if (bson_iter_init_find(&it, &reply, "upsertedId") && BSON_ITER_HOLDS_OID(&it)) {
    std::array<uint8_t, 12> bytes;
    const bson_oid_t* oid = bson_iter_oid(&it);
    std::copy(std::begin(oid->bytes), std::end(oid->bytes), bytes.begin());
    r.upserted_id = model::ObjectID(bytes);
  }
  return r;
}

}  // namespace

// A moved-from object holds null and pushes nothing, so each popped client goes back exactly once.
PooledClient::~PooledClient() {
  if (client_ != nullptr) pool_->Push(client_);
}

PooledClient::PooledClient(PooledClient&& other) noexcept
    : pool_(other.pool_), client_(other.client_) {
  // Without this both objects would push the same client, and two callers could then use it at
  // once, which a mongoc client does not allow.
  other.client_ = nullptr;
}

// Loops over three steps: note the push count, try the driver's pool, then sleep until the count
// moves or the time is up. The try comes before the deadline check, so a client that is free is
// handed out even if the deadline has just passed.
Result<PooledClient> ClientPool::Pop(const Context& ctx,
                                     const std::optional<absl::Time>& deadline) const {
  // The wait wakes on every client pushed back and at least this often, to notice a context
  // cancelled meanwhile (contexts have no callbacks).
  constexpr absl::Duration kPoll = absl::Milliseconds(100);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Must be read before the try. A client pushed between a failed try and the wait then makes
      // pushes_ differ from seen, and the wait ends at once; read afterwards, that push would go
      // unnoticed until the poll interval ran out.
      seen = pushes_;
    }
    // Creates a client while the pool is below its cap; never blocks.
    if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool_.get())) {
      return PooledClient(this, client);
    }
    if (Error err = CheckLive(ctx, deadline)) return err;
    absl::Time until = absl::Now() + kPoll;
    // With 30 ms left the wait is 30 ms instead of 100, and the next round gives up unless a
    // client has come free.
    if (deadline && *deadline < until) until = *deadline;
    std::unique_lock<std::mutex> lock(mu_);
    // Waking is no promise of a client: another caller may have taken it first, and then the loop
    // simply goes round again.
    returned_.wait_until(lock, absl::ToChronoTime(until), [&] { return pushes_ != seen; });
  }
}

// The client is back in the driver's pool before the count moves, so a waiter that sees the new
// count does not look too early.
void ClientPool::Push(mongoc_client_t* client) const {
  mongoc_client_pool_push(pool_.get(), client);
  {
    // The count changes under the waiters' mutex, so the change cannot fall between a waiter's
    // test of the predicate and its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    ++pushes_;
  }
  // One client came back, so one waiter is enough. The lock is already released, and the woken
  // thread does not block on it.
  returned_.notify_one();
}

Client::Client(PoolPtr store, PoolPtr job, PoolPtr job_cursor)
    : store_(std::move(store)), job_(std::move(job)), job_cursor_(std::move(job_cursor)) {}

// kStore leaves the switch and shares the last return, so a value outside the enumeration would
// also get the store pool.
const ClientPool& Client::pool(PoolKind kind) const {
  switch (kind) {
    case PoolKind::kJob:
      return job_;
    case PoolKind::kJobCursor:
      return job_cursor_;
    case PoolKind::kStore:
      break;
  }
  return store_;
}

// Uses the store pool whatever the timeout, unlike the collection calls, which is what lets Warm
// fill that pool by pinging.
Error Client::Ping(const Context& ctx, absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  Result<PooledClient> pooled = store_.Pop(ctx, deadline);
  if (!pooled.ok()) return pooled.error().Wrap("wait for a database connection");
  ScopedBson cmd, reply;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  bson_error_t error;
  if (!mongoc_client_command_simple(pooled->get(), "admin", cmd.get(), nullptr, reply.get(),
                                    &error)) {
    return ClassifyError(error);
  }
  // An answer that arrives after the deadline, or after the context was cancelled, still counts as
  // a failure.
  return CheckLive(ctx, deadline);
}

// A count of zero or less starts no thread and succeeds.
Error Client::Warm(const Context& ctx, int n) const {
  // Popped all at once so that each is a connection of its own; the handshakes run in parallel.
  std::vector<Error> errors(static_cast<size_t>(std::max(n, 0)));
  std::vector<std::thread> threads;
  threads.reserve(errors.size());
  for (Error& slot : errors) {
    // Each thread writes only its own element and the vector is not resized after this, so no lock
    // is needed. The captured references stay valid because all threads are joined before the
    // function returns.
    threads.emplace_back([this, &ctx, &slot] { slot = Ping(ctx); });
  }
  for (std::thread& t : threads) t.join();
  // Reports the first error by slot, which need not be the first to happen. One failed ping fails
  // the whole call.
  for (const Error& err : errors) {
    if (err) return err;
  }
  return Error();
}

// A job's walk keeps its client until the last document is done, so it draws on a pool apart from
// the one that serves the job's single commands.
Error Collection::Find(const Context& ctx, const bson_t& filter, const FindOptions& options,
                       const std::function<Error(const bson_t&)>& each,
                       absl::Duration timeout) const {
  return FindIn(KindOf(timeout, PoolKind::kJobCursor), ctx, filter, options, each, timeout);
}

// Streams the matches to `each` one at a time. The document belongs to the cursor and is valid
// only during the callback, which must copy what it wants to keep, as FindOne does. An error from
// the callback ends the walk and is returned unchanged.
Error Collection::FindIn(PoolKind kind, const Context& ctx, const bson_t& filter,
                         const FindOptions& options,
                         const std::function<Error(const bson_t&)>& each,
                         absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson opts;
  if (options.sort) BSON_APPEND_DOCUMENT(opts.get(), "sort", options.sort);
  if (options.projection) BSON_APPEND_DOCUMENT(opts.get(), "projection", options.projection);
  // Zero or less means not set: the key is left out and the server's default applies, so a limit
  // of 0 returns every match.
  if (options.limit > 0) BSON_APPEND_INT64(opts.get(), "limit", options.limit);
  if (options.skip > 0) BSON_APPEND_INT64(opts.get(), "skip", options.skip);
  if (options.batch_size > 0) BSON_APPEND_INT32(opts.get(), "batchSize", options.batch_size);
  AppendMaxTime(opts.get(), deadline);
  auto coll = ScopedCollection::Open(*client_, kind, ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  // Nothing is sent yet; the query goes out with the first mongoc_cursor_next. The cursor is
  // declared after coll and so is destroyed first, while its client is still held.
  CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), &filter, opts.get(), nullptr));
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (Error err = each(*doc)) return err;
    // Checked after each document because the callback may be slow. If the deadline passes during
    // the last one, the walk fails even though every document was delivered.
    if (Error err = CheckLive(ctx, deadline)) return err;
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end of the results and on a failure; only this
  // call tells the two apart.
  if (mongoc_cursor_error(cursor.get(), &error)) return ClassifyError(error);
  return Error();
}

Result<std::optional<BsonPtr>> Collection::FindOne(const Context& ctx, const bson_t& filter,
                                                   const FindOptions& options,
                                                   absl::Duration timeout) const {
  std::optional<BsonPtr> found;
  // The caller's sort, projection and skip are kept, while any limit it set is replaced by 1.
  FindOptions one = options;
  one.limit = 1;
  // One document, one command: a job's lookup draws from the job pool, never the cursor pool,
  // so that it can run inside a walk of that job's cursor.
  Error err = FindIn(
      KindOf(timeout, PoolKind::kJob), ctx, filter, one,
      [&](const bson_t& doc) {
        // Copied because the cursor's document is gone once FindIn returns. When nothing matches,
        // the callback never runs and the result is a success holding no document.
        found = CopyDoc(doc);
        return Error();
      },
      timeout);
  if (err) return err;
  return found;
}

// Counts in two ways. Without a positive limit it sends the count command; with one it uses the
// driver's count_documents, which counts by an aggregation. A limit of 10 over 25 matches gives
// 10.
Result<int64_t> Collection::Count(const Context& ctx, const bson_t& filter, int64_t limit,
                                  absl::Duration timeout) const {
  if (limit <= 0) return CountCommand(ctx, filter, 0, timeout);
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson opts;
  BSON_APPEND_INT64(opts.get(), "limit", limit);
  AppendMaxTime(opts.get(), deadline);
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  int64_t n =
      mongoc_collection_count_documents(coll->get(), &filter, opts.get(), nullptr, nullptr, &error);
  // The driver signals failure with -1, so 0 is a genuine count.
  if (n < 0) return ClassifyError(error);
  return n;
}

// Stays with the count command even for a positive limit, where Count would switch to the
// aggregation. A limit of zero or less counts every match.
Result<int64_t> Collection::CountUpTo(const Context& ctx, const bson_t& filter, int64_t limit,
                                      absl::Duration timeout) const {
  return CountCommand(ctx, filter, limit, timeout);
}

Result<int64_t> Collection::CountCommand(const Context& ctx, const bson_t& filter, int64_t limit,
                                         absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson command, opts, reply;
  BSON_APPEND_UTF8(command.get(), "count", name_.c_str());
  BSON_APPEND_DOCUMENT(command.get(), "query", &filter);
  if (limit > 0) BSON_APPEND_INT64(command.get(), "limit", limit);
  // The driver merges these options into the command, so the time limit does not have to be part
  // of the command document.
  AppendMaxTime(opts.get(), deadline);
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  if (!mongoc_collection_read_command_with_opts(coll->get(), command.get(), nullptr, opts.get(),
                                                reply.get(), &error)) {
    return ClassifyError(error);
  }
  bson_iter_t it;
  // Unlike ReplyInt, this does not turn a missing number into 0, which a caller would take for a
  // true count.
  if (!bson_iter_init_find(&it, reply.get(), "n") || !BSON_ITER_HOLDS_NUMBER(&it)) {
    return Error::New("count: the reply has no number n");
  }
  return bson_iter_as_int64(&it);
}

// Returns the id the document was stored under: its own if that is an ObjectID, or a fresh one if
// it has no _id. A document with an _id of another type is inserted as it is and gives a success
// with no id.
Result<std::optional<model::ObjectID>> Collection::InsertOne(const Context& ctx, const bson_t& doc,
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
    // The id is made here so that it can be returned after the insert. It is put first and the
    // caller's fields follow in a new document, so the caller's own is not changed. with_id is
    // declared outside the branch because to_insert points at it until the driver call is over.
    model::ObjectID fresh = model::ObjectID::New();
    bson_oid_t oid;
    bson_oid_init_from_data(&oid, fresh.bytes().data());
    BSON_APPEND_OID(with_id.get(), "_id", &oid);
    bson_concat(with_id.get(), &doc);
    to_insert = with_id.get();
    id = fresh;
  }
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll->get(), to_insert, nullptr, nullptr, &error)) {
    return ClassifyError(error);
  }
  return id;
}

Error Collection::InsertMany(const Context& ctx, const std::vector<const bson_t*>& docs,
                             absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  // Comes after the liveness check, so an empty list still reports a cancelled context.
  if (docs.empty()) return Error();
  ScopedBson opts;
  // Ordered: the server stops at the first document that fails, and those before it stay stored.
  // An error therefore does not mean that nothing was written.
  BSON_APPEND_BOOL(opts.get(), "ordered", true);
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  // The driver wants an array of pointers it could modify, so the pointer list is copied, but not
  // the documents.
  std::vector<const bson_t*> list = docs;
  if (!mongoc_collection_insert_many(coll->get(), list.data(), list.size(), opts.get(), nullptr,
                                     &error)) {
    return ClassifyError(error);
  }
  return Error();
}

// Sends all statements as one ordered bulk. If one fails, those before it stay applied and those
// after it are not tried. An empty list succeeds without taking a client.
BulkWriteResult Collection::BulkWrite(const Context& ctx,
                                      const std::vector<WriteStatement>& statements,
                                      absl::Duration timeout) const {
  BulkWriteResult out;
  auto deadline = OpDeadline(ctx, timeout);
  if ((out.err = CheckLive(ctx, deadline))) return out;
  if (statements.empty()) return out;
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) {
    out.err = coll.error();
    return out;
  }
  ScopedBson opts, reply;
  BSON_APPEND_BOOL(opts.get(), "ordered", true);
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll->get(), opts.get()));
  bson_error_t error;
  for (const WriteStatement& st : statements) {
    // A statement without a filter inserts its doc; with a filter, doc is an update for the first
    // document that matches.
    const bool added = st.filter == nullptr ? mongoc_bulk_operation_insert_with_opts(
                                                  bulk.get(), st.doc, nullptr, &error)
                                            : mongoc_bulk_operation_update_one_with_opts(
                                                  bulk.get(), st.filter, st.doc, nullptr, &error);
    // Refused while the batch is still being put together, before anything is sent, so no
    // statement has taken effect.
    if (!added) {
      out.err = ClassifyError(error);
      return out;
    }
  }
  // The driver returns 0 only on failure; otherwise the value identifies the server that ran the
  // batch.
  if (mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) == 0) {
    out.err = ClassifyError(error);
    out.answered = ServerAnswered(error);
  }
  return out;
}

// The update must consist of operators such as $set; the driver refuses a plain replacement
// document here. An upsert that finds no match gives matched 0 and upserted 1, with the new
// document's id in upserted_id.
Result<UpdateResult> Collection::UpdateOne(const Context& ctx, const bson_t& filter,
                                           const bson_t& update, bool upsert,
                                           absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson opts, reply;
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  if (!mongoc_collection_update_one(coll->get(), &filter, &update, opts.get(), reply.get(),
                                    &error)) {
    return ClassifyError(error);
  }
  return ParseUpdateReply(*reply.get());
}

Result<std::optional<BsonPtr>> Collection::FindOneAndUpdate(const Context& ctx,
                                                            const bson_t& filter,
                                                            const bson_t& update, bool upsert,
                                                            absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  std::unique_ptr<mongoc_find_and_modify_opts_t, void (*)(mongoc_find_and_modify_opts_t*)> opts(
      mongoc_find_and_modify_opts_new(), mongoc_find_and_modify_opts_destroy);
  mongoc_find_and_modify_opts_set_update(opts.get(), &update);
  // RETURN_NEW asks for the document as it is after the update. Without it the old state would
  // come back, and an upsert that inserts would return nothing.
  mongoc_find_and_modify_opts_set_flags(
      opts.get(), static_cast<mongoc_find_and_modify_flags_t>(
                      MONGOC_FIND_AND_MODIFY_RETURN_NEW |
                      (upsert ? MONGOC_FIND_AND_MODIFY_UPSERT : MONGOC_FIND_AND_MODIFY_NONE)));
  ScopedBson max_time;
  AppendMaxTime(max_time.get(), deadline);
  // The document stays empty when the call has no deadline, and then nothing is appended to the
  // options.
  if (!bson_empty(max_time.get())) {
    mongoc_find_and_modify_opts_append(opts.get(), max_time.get());
  }
  ScopedBson reply;
  bson_error_t error;
  if (!mongoc_collection_find_and_modify_with_opts(coll->get(), &filter, opts.get(), reply.get(),
                                                   &error)) {
    return ClassifyError(error);
  }
  std::optional<BsonPtr> found;
  bson_iter_t it;
  // The value is null when nothing matched and no upsert was asked for. That is a success with an
  // empty result, not an error.
  if (bson_iter_init_find(&it, reply.get(), "value") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t doc;
    // bson_init_static only wraps bytes that belong to the reply, and the reply is destroyed on
    // return, hence the copy.
    if (bson_init_static(&doc, data, len)) found = CopyDoc(doc);
  }
  return found;
}

// Never upserts. modified can be lower than matched, since a document that already has the new
// values is matched but not changed.
Result<UpdateResult> Collection::UpdateMany(const Context& ctx, const bson_t& filter,
                                            const bson_t& update, absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson reply;
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  if (!mongoc_collection_update_many(coll->get(), &filter, &update, nullptr, reply.get(), &error)) {
    return ClassifyError(error);
  }
  return ParseUpdateReply(*reply.get());
}

// An empty filter matches, and so deletes, every document in the collection. The result is 0 when
// nothing matched.
Result<int64_t> Collection::DeleteMany(const Context& ctx, const bson_t& filter,
                                       absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  ScopedBson reply;
  auto coll =
      ScopedCollection::Open(*client_, KindOf(timeout, PoolKind::kJob), ctx, deadline, db_, name_);
  if (!coll.ok()) return coll.error();
  bson_error_t error;
  if (!mongoc_collection_delete_many(coll->get(), &filter, nullptr, reply.get(), &error)) {
    return ClassifyError(error);
  }
  return ReplyInt(*reply.get(), "deletedCount");
}

Result<BsonPtr> Database::RunCommand(const Context& ctx, const bson_t& command,
                                     absl::Duration timeout) const {
  auto deadline = OpDeadline(ctx, timeout);
  if (Error err = CheckLive(ctx, deadline)) return err;
  Result<PooledClient> pooled = client_->pool(KindOf(timeout, PoolKind::kJob)).Pop(ctx, deadline);
  if (!pooled.ok()) return pooled.error().Wrap("wait for a database connection");
  // Declared after pooled, so the database handle is destroyed before its client goes back to the
  // pool.
  DatabasePtr db(mongoc_client_get_database(pooled->get(), name_.c_str()));
  ScopedBson opts, reply;
  AppendMaxTime(opts.get(), deadline);
  bson_error_t error;
  if (!mongoc_database_write_command_with_opts(db.get(), &command, opts.get(), reply.get(),
                                               &error)) {
    return ClassifyError(error);
  }
  // The reply is released on return, so the caller gets a copy of its own.
  return CopyDoc(*reply.get());
}

namespace {

// A driver pool for `uri_text` with `options` appended to its query.
Result<PoolPtr> NewPool(const std::string& uri_text, const std::string& options) {
  bson_error_t error;
  std::string full = uri_text;
  // A URI that already has a query is extended with &; one without gets its query started with ?.
  full += (full.find('?') == std::string::npos ? "?" : "&");
  full += options;
  UriPtr uri(mongoc_uri_new_with_error(full.c_str(), &error));
  if (!uri) return Error::New(absl::StrCat("error parsing uri: ", error.message));
  // A URI with user information must name a user; refuse it before any network traffic.
  const size_t scheme_end = full.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = full.find('@', host_start);
  const size_t slash = full.find('/', host_start);
  // An @ counts only before the first slash after the scheme. In u:p@h/db it is at offset 3 and
  // the slash at 5, so there is user information; in h/?x=a@b it comes after the slash and belongs
  // to the query.
  const bool has_userinfo = at != std::string::npos && (slash == std::string::npos || at < slash);
  const char* user = mongoc_uri_get_username(uri.get());
  if (has_userinfo && (user == nullptr || *user == '\0')) {
    return Error::New("error parsing uri: username required if URI contains user info");
  }
  PoolPtr pool(mongoc_client_pool_new(uri.get()));
  if (!pool) return Error::New("error creating client: invalid client options");
  // With version 2 the driver reports server errors in a domain of their own, with the server's
  // code, so they cannot be mistaken for its client-side codes. It is set before any client is
  // taken from the pool.
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_set_appname(pool.get(), "scheduler-center");
  return pool;
}

}  // namespace

Result<Databases> ConnectURI(const Context& ctx, const std::string& uri_text,
                             const std::string& meta_db, const std::string& business_db,
                             const ConnectOptions& options) {
  InitDriverOnce();
  // Store calls: a frozen server must not hang one past its deadline. A read is not retried: its
  // one attempt already takes the whole deadline.
  std::string store_options =
      "connectTimeoutMS=5000&socketTimeoutMS=5000&serverSelectionTimeoutMS=5000&retryReads=false";
  // A pool size in the caller's URI wins, in any letter case, as option names are
  // case-insensitive. The default cap is added for the store pool only.
  if (absl::AsciiStrToLower(uri_text).find("maxpoolsize=") == std::string::npos) {
    absl::StrAppend(&store_options, "&maxPoolSize=", kStorePoolSize);
  }
  Result<PoolPtr> store = NewPool(uri_text, store_options);
  if (!store.ok()) return store.error();
  // Job calls: a stall of over a minute delays the job and loses nothing; a server that never
  // answers still ends the call, and with it the run, as failed.
  const std::string job_options = absl::StrCat(
      "connectTimeoutMS=10000&socketTimeoutMS=", absl::ToInt64Milliseconds(kJobSocketTimeout),
      "&serverSelectionTimeoutMS=", absl::ToInt64Milliseconds(kJobSocketTimeout),
      "&retryReads=false");
  Result<PoolPtr> job = NewPool(uri_text, job_options);
  if (!job.ok()) return job.error();
  // Same settings as the job pool, but separate clients: a lookup made inside a job's cursor walk
  // never waits for a client that such walks are holding.
  Result<PoolPtr> job_cursor = NewPool(uri_text, job_options);
  if (!job_cursor.ok()) return job_cursor.error();
  if (options.apm != nullptr) {
    // Installed before the ping below takes the first client, so that command is seen by the
    // callbacks too.
    for (mongoc_client_pool_t* pool : {store->get(), job->get(), job_cursor->get()}) {
      mongoc_client_pool_set_apm_callbacks(pool, const_cast<mongoc_apm_callbacks_t*>(options.apm),
                                           options.apm_context);
    }
  }
  auto client =
      std::make_shared<const Client>(std::move(*store), std::move(*job), std::move(*job_cursor));
  // Building the pools does no network traffic, so this is the first contact with the server. One
  // ping shows a dead server or a refused sign-in before Warm starts its threads.
  if (Error err = client->Ping(ctx, absl::Seconds(5))) return err;
  if (Error err = client->Warm(ctx, options.warm)) return err;
  return Databases{client, Database(client, meta_db), Database(client, business_db)};
}

std::string Options::URI() const {
  // The text always contains a query, so NewPool joins its own options with &. An empty username
  // still leaves an @ in the text, which NewPool refuses.
  return absl::StrFormat("mongodb://%s:%s@%s:%d/?authSource=%s", username, password, host, port,
                         auth_source);
}

Result<Databases> Connect(const Context& ctx, const Options& options) {
  ConnectOptions connect;
  connect.warm = kWarmStoreConnections;
  return ConnectURI(ctx, options.URI(), options.meta_db, options.business_db, connect);
}

// Drops both database handles before the client. The pools are destroyed only when the last shared
// owner lets go, so a copy of the client pointer kept elsewhere keeps them alive. Afterwards dbs
// must not be used until it is assigned again.
void Disconnect(Databases& dbs) {
  dbs.meta_db = Database();
  dbs.business_db = Database();
  dbs.client.reset();
}

}  // namespace sc::mongo
