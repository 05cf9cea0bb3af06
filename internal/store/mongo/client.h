// The MongoDB connection of a process: one client pool, handles of the meta and business
// databases, and collection handles whose operations each borrow a pooled client.
//
// `Client` and every handle are safe for concurrent use: an operation pops a driver client from
// the pool for its own duration and pushes it back, so no driver client is shared between threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/object_id.h"
#include "internal/store/mongo/database.h"
#include "internal/store/mongo/wrappers.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::mongo {

// How long a job's call may wait for the server to answer (or to become selectable again).
inline constexpr absl::Duration kJobSocketTimeout = absl::Seconds(90);

class ClientPool;

// A driver client popped from a pool for the lifetime of this object. Move-only.
class PooledClient {
 public:
  PooledClient(const ClientPool* pool, mongoc_client_t* client) : pool_(pool), client_(client) {}
  ~PooledClient();
  PooledClient(PooledClient&& other) noexcept;
  PooledClient& operator=(PooledClient&&) = delete;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  const ClientPool* pool_;
  mongoc_client_t* client_;
};

// One driver pool and the wait for a free client in it. Safe for concurrent use.
class ClientPool {
 public:
  explicit ClientPool(PoolPtr pool) : pool_(std::move(pool)) {}
  mongoc_client_pool_t* get() const { return pool_.get(); }
  // Pops a client. When the pool is at its cap, waits for one to come back while the context is
  // live and `deadline` (if any) has not passed; fails with the context's error or
  // `kDeadlineExceeded` otherwise. The driver's own pop would wait for ever.
  Result<PooledClient> Pop(const Context& ctx, const std::optional<absl::Time>& deadline) const;
  void Push(mongoc_client_t* client) const;

 private:
  PoolPtr pool_;
  mutable std::mutex mu_;
  mutable std::condition_variable returned_;
  mutable uint64_t pushes_ = 0;  // guarded by mu_
};

// Which pool an operation draws from.
//  - kStore: the stores' calls, each bounded by its own short deadline (socket time-out 5 s).
//  - kJob, kJobCursor: the jobs' calls, made without a deadline of their own; they wait out a
//    stalled server (an election, a frozen disk) instead of failing at 5 s. A job walks a cursor
//    while it makes other calls for each document, so cursors draw from a pool of their own:
//    whoever holds a kJobCursor client waits only for kJob clients, and kJob clients are held
//    for one command each, so no number of overlapping runs can deadlock the pools.
enum class PoolKind { kStore, kJob, kJobCursor };

class Client {
 public:
  Client(PoolPtr store, PoolPtr job, PoolPtr job_cursor);
  const ClientPool& pool(PoolKind kind) const;
  // Pings the server with primary read preference, bounded by `timeout` and the context.
  Error Ping(const Context& ctx, absl::Duration timeout = kStoreTimeout) const;
  // Opens `n` store connections at once (each pinged, then returned to the pool).
  Error Warm(const Context& ctx, int n) const;

 private:
  ClientPool store_;
  ClientPool job_;
  ClientPool job_cursor_;
};

struct UpdateResult {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;
  std::optional<model::ObjectID> upserted_id;
};

// One statement of an ordered bulk write: with a filter, the update `doc` of the first document
// it matches; without, the insert of `doc`.
struct WriteStatement {
  const bson_t* filter = nullptr;
  const bson_t* doc = nullptr;
};

// How a bulk write went: `err` none when every statement was written. `answered` tells a refusal
// by the server (some statements may be written, each can be told apart by sending it alone) from
// a connection that failed or a server that did not answer in time (nothing is known).
struct BulkWriteResult {
  Error err;
  bool answered = false;
};

// Options of a find.
struct FindOptions {
  const bson_t* sort = nullptr;
  const bson_t* projection = nullptr;
  int64_t limit = 0;  // 0: no limit
  int64_t skip = 0;
  int32_t batch_size = 0;  // 0: the server's default
};

// A handle of one collection. Each operation takes the caller's context and runs under its own
// deadline (`timeout` from now, or the context's deadline when that is sooner), which also bounds
// the wait for a pooled connection; a context that is already done fails the operation before
// any network traffic. An infinite `timeout` marks a job's call: it draws from the job pools
// (see `PoolKind`) and is bounded only by the context and the job pools' longer time-outs.
class Collection {
 public:
  Collection() = default;
  Collection(std::shared_ptr<const Client> client, std::string db, std::string name)
      : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::string& database() const { return db_; }

  // Calls `each` for every matching document in cursor order; a non-ok result from `each`
  // stops the iteration and is returned.
  Error Find(const Context& ctx, const bson_t& filter, const FindOptions& options,
             const std::function<Error(const bson_t&)>& each,
             absl::Duration timeout = kStoreTimeout) const;
  // The first matching document, or none.
  Result<std::optional<BsonPtr>> FindOne(const Context& ctx, const bson_t& filter,
                                         const FindOptions& options = {},
                                         absl::Duration timeout = kStoreTimeout) const;
  // The number of matching documents, counting at most `limit` when it is positive. Without a
  // limit it is the `count` command, which both MongoDB and our stand-in answer from an index
  // or the table (the aggregation of countDocuments would pass every match through a $group).
  // With an empty filter MongoDB answers it from the collection's metadata, which is exact on a
  // single server or replica set but can be off after an unclean shutdown or, on a sharded
  // cluster, by orphaned documents. With a limit it stays countDocuments, as callers that ask
  // "is there one" have always had it.
  Result<int64_t> Count(const Context& ctx, const bson_t& filter, int64_t limit = 0,
                        absl::Duration timeout = kStoreTimeout) const;
  // The number of matching documents, at most `limit` (positive; 0 counts them all), through the
  // `count` command with its limit: the server stops at the limit, so that the cost is bounded
  // however many match (our stand-in pushes it down to SQLite when the filter is exact).
  Result<int64_t> CountUpTo(const Context& ctx, const bson_t& filter, int64_t limit,
                            absl::Duration timeout = kStoreTimeout) const;
  // Inserts `doc`; when it has no `_id`, a new ObjectID is put first, as drivers do. Returns the
  // document's `_id` when it is an ObjectID.
  Result<std::optional<model::ObjectID>> InsertOne(const Context& ctx, const bson_t& doc,
                                                   absl::Duration timeout = kStoreTimeout) const;
  // Inserts the documents in order, stopping at the first failure.
  Error InsertMany(const Context& ctx, const std::vector<const bson_t*>& docs,
                   absl::Duration timeout = kStoreTimeout) const;
  // Sends `statements` in order as one bulk write (one command per kind of statement in a row:
  // callers keep updates within store::kMaxUpdateStatements), stopping at the first failure.
  BulkWriteResult BulkWrite(const Context& ctx, const std::vector<WriteStatement>& statements,
                            absl::Duration timeout = kStoreTimeout) const;
  Result<UpdateResult> UpdateOne(const Context& ctx, const bson_t& filter, const bson_t& update,
                                 bool upsert = false, absl::Duration timeout = kStoreTimeout) const;
  Result<UpdateResult> UpdateMany(const Context& ctx, const bson_t& filter, const bson_t& update,
                                  absl::Duration timeout = kStoreTimeout) const;
  // Updates the first matching document (inserting one when `upsert` and none matches) and
  // returns the whole document as it is after the update: the values the server itself set
  // (`$currentDate`) come back in the same round trip. (The stand-in refuses a projection here.)
  Result<std::optional<BsonPtr>> FindOneAndUpdate(const Context& ctx, const bson_t& filter,
                                                  const bson_t& update, bool upsert = false,
                                                  absl::Duration timeout = kStoreTimeout) const;
  Result<int64_t> DeleteMany(const Context& ctx, const bson_t& filter,
                             absl::Duration timeout = kStoreTimeout) const;

 private:
  Result<int64_t> CountCommand(const Context& ctx, const bson_t& filter, int64_t limit,
                               absl::Duration timeout) const;
  Error FindIn(PoolKind kind, const Context& ctx, const bson_t& filter, const FindOptions& options,
               const std::function<Error(const bson_t&)>& each, absl::Duration timeout) const;

  std::shared_ptr<const Client> client_;
  std::string db_;
  std::string name_;
};

// The one member of `Database` (database.h) that needs `Collection` complete.
inline Collection Database::collection(const std::string& name) const {
  return Collection(client_, name_, name);
}

struct Databases {
  std::shared_ptr<const Client> client;
  Database meta_db;
  Database business_db;
};

// Where the programs' connection goes: the server, its user and our two databases.
struct Options {
  std::string host = "127.0.0.1";
  int64_t port = 27017;
  std::string username;
  std::string password;  // special URI characters percent-encoded
  std::string auth_source = "admin";
  std::string meta_db = "scheduler_center";
  std::string business_db = "im_business";

  // "mongodb://user:password@host:port/?authSource=source" with the values inserted unchanged.
  std::string URI() const;
};

// Opens the client pools from `options.URI()` and pings the server under 5 seconds.
// The store pool's URI gets socket, connect and server-selection time-outs of 5 seconds so that
// no store call can hang on a server that stopped answering; the job pools' URI lets a call wait
// out a stall of over a minute (`kJobSocketTimeout`) and still ends one that never answers.
Result<Databases> Connect(const Context& ctx, const Options& options);

// The store pool's size unless the URI sets `maxPoolSize`: store calls are short, so a burst of
// runs or requests shares these connections instead of opening (and authenticating) one each.
inline constexpr int kStorePoolSize = 16;
inline constexpr int kWarmStoreConnections = 4;

struct ConnectOptions {
  // Store connections opened and authenticated at connect time, so that the first burst of
  // calls does not pay for the handshakes (each costs a key derivation of its own). `Connect`
  // (the programs) warms kWarmStoreConnections.
  int warm = 0;
  // Command monitoring for every pool (benchmarks): set before any connection is made.
  const mongoc_apm_callbacks_t* apm = nullptr;
  void* apm_context = nullptr;
};

// As `Connect`, from a full URI (tests, benchmarks).
Result<Databases> ConnectURI(const Context& ctx, const std::string& uri, const std::string& meta_db,
                             const std::string& business_db, const ConnectOptions& options = {});

// Disconnects: drops the caller's share of the pool. Driver clients in use by other threads stay
// valid until those operations end.
void Disconnect(Databases& dbs);

}  // namespace sc::mongo
