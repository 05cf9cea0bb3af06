// The connection pools under load and faults: more overlapping job walks than connections, an
// exhausted store pool, and a server that freezes longer than a store call may wait; and the
// counts, exact and up to a limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/startup/settings.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/client.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/workpool/gate_test_util.h"

namespace sc::mongo {
namespace {

constexpr absl::Duration kJobCall = absl::InfiniteDuration();

using workpool_testing::Gate;
using workpool_testing::Latch;

// Databases on the test server whose pools each hold at most `max_pool` connections.
Databases ConnectCapped(const config::Config& cfg, int max_pool) {
  auto dbs = ConnectURI(
      Context(), absl::StrCat(startup::MongoOptionsFor(cfg).URI(), "&maxPoolSize=", max_pool),
      cfg.scheduler_mongo_database, cfg.business_mongo_database);
  if (!dbs.ok()) {
    ADD_FAILURE() << dbs.error().message();
    std::abort();
  }
  return std::move(*dbs);
}

void InsertNumbered(const Collection& coll, int n) {
  for (int i = 0; i < n; ++i) {
    ScopedBson doc;
    BSON_APPEND_INT32(doc.get(), "n", i);
    ASSERT_OK(coll.InsertOne(Context(), *doc.get()));
  }
}

// Waits for the futures; a deadlock would leave them pending for ever, so after a generous guard
// the test fails and ends the program rather than hang on threads it cannot stop.
template <typename T>
std::vector<T> GetAll(std::vector<std::future<T>>& futures) {
  std::vector<T> out;
  for (auto& f : futures) {
    if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "calls still waiting after two minutes: the pools deadlocked";
      std::_Exit(1);
    }
    out.push_back(f.get());
  }
  return out;
}

// Both counts agree with the documents stored, with and without a filter, below, at and above
// the number that match; CountUpTo never counts past its limit.
TEST(CollectionCountTest, CountsExactlyOrUpToALimit) {
  constexpr int kDocs = 12;
  Databases dbs = ConnectCapped(testutil::ServiceConfig("counts"), 4);
  Collection coll = dbs.business_db.collection("counted");
  ASSERT_OK(coll.DeleteMany(Context(), *NewDoc()));
  for (int i = 0; i < kDocs; ++i) {
    ScopedBson doc;
    BSON_APPEND_UTF8(doc.get(), "parity", i % 2 == 0 ? "even" : "odd");
    BSON_APPEND_UTF8(doc.get(), "third", i % 3 == 0 ? "yes" : "no");
    ASSERT_OK(coll.InsertOne(Context(), *doc.get()));
  }
  struct Case {
    const char* filter;
    int64_t limit;
    int64_t want;  // of both counts
  };
  const Case kCases[] = {
      {R"({})", 0, kDocs},
      {R"({})", 5, 5},
      {R"({})", kDocs, kDocs},
      {R"({})", 100, kDocs},
      {R"({"parity": "odd"})", 0, 6},
      {R"({"parity": "odd"})", 4, 4},
      {R"({"parity": "odd"})", 7, 6},
      {R"({"parity": "even", "third": "yes"})", 0, 2},
      {R"({"parity": "even", "third": "yes"})", 1, 1},
      {R"({"parity": "none"})", 3, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.filter, " limit ", c.limit));
    bson_error_t error;
    BsonPtr filter(bson_new_from_json(reinterpret_cast<const uint8_t*>(c.filter), -1, &error));
    ASSERT_TRUE(filter) << error.message;
    auto counted = coll.Count(Context(), *filter, c.limit);
    ASSERT_OK(counted) << counted.error().message();
    EXPECT_EQ(*counted, c.want);
    auto up_to = coll.CountUpTo(Context(), *filter, c.limit);
    ASSERT_OK(up_to) << up_to.error().message();
    EXPECT_EQ(*up_to, c.want);
  }
}

// Each job walks a cursor and updates every document it reads, as the jobs do. With more walks
// than connections, the walks that hold a cursor must still get connections for their updates.
TEST(ClientPoolsTest, OverlappingJobWalksBeyondThePoolCapAllFinish) {
  constexpr int kCap = 2;
  constexpr int kWalks = 6;
  constexpr int kDocs = 3;
  Databases dbs = ConnectCapped(testutil::ServiceConfig("pools"), kCap);
  Collection coll = dbs.business_db.collection("walked");
  InsertNumbered(coll, kDocs);

  // The first kCap walks meet inside their callbacks, each holding its cursor's connection,
  // before any of them updates: the state that used to deadlock.
  Latch holders(kCap);
  std::atomic<int> arrivals{0};
  std::atomic<int64_t> matched{0};
  std::vector<std::future<Error>> walks;
  for (int w = 0; w < kWalks; ++w) {
    walks.push_back(std::async(std::launch::async, [&, w] {
      bool first = true;
      return coll.Find(
          Context(), *NewDoc(), {},
          [&](const bson_t& doc) -> Error {
            if (first && arrivals++ < kCap && !holders.ArriveAndWait()) {
              return Error::New("walks never met");
            }
            first = false;
            bson_iter_t it;
            if (!bson_iter_init_find(&it, &doc, "_id")) return Error::New("no _id");
            ScopedBson filter, update;
            bson_t set;
            bson_append_value(filter.get(), "_id", 3, bson_iter_value(&it));
            BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
            BSON_APPEND_INT32(&set, absl::StrCat("w", w).c_str(), 1);
            bson_append_document_end(update.get(), &set);
            auto res = coll.UpdateOne(Context(), *filter.get(), *update.get(), false, kJobCall);
            if (!res.ok()) return res.error();
            matched += res->matched;
            return Error();
          },
          kJobCall);
    }));
  }
  for (const Error& err : GetAll(walks)) EXPECT_OK(err) << err.message();

  // Every walk updated every document. (The stand-in server may lose one of two concurrent
  // updates of a document, so the updates' own answers are counted, not the stored marks.)
  EXPECT_EQ(matched.load(), kWalks * kDocs);
}

// One update command of many statements answers and applies every statement, also while cursors
// are open on the same database: each statement's read holds a server connection of the
// database's hundred, and a command that kept them until its end never answered from its
// hundredth on (and then blocked the collection until the server restarted).
TEST(BulkWritesTest, AnUpdateOfManyStatementsAnswersWhileCursorsAreOpen) {
  constexpr int kDocs = 1000;
  constexpr int kCursors = 3;
  Databases dbs = ConnectCapped(testutil::ServiceConfig("bulkwrites"), 8);
  Collection coll = dbs.business_db.collection("many_statements");
  ASSERT_OK(coll.DeleteMany(Context(), *NewDoc()));
  std::vector<ScopedBson> docs(kDocs);
  std::vector<const bson_t*> ptrs;
  for (int i = 0; i < kDocs; ++i) {
    BSON_APPEND_INT32(docs[i].get(), "_id", i);
    ptrs.push_back(docs[i].get());
  }
  ASSERT_OK(coll.InsertMany(Context(), ptrs));

  auto pooled = dbs.client->pool(PoolKind::kJob).Pop(Context(), std::nullopt);
  ASSERT_OK(pooled);
  CollectionPtr raw(mongoc_client_get_collection(pooled->get(), dbs.business_db.name().c_str(),
                                                 "many_statements"));
  // Cursors left open on the server: a first batch of two read, more to come.
  std::vector<CursorPtr> cursors;
  for (int c = 0; c < kCursors; ++c) {
    ScopedBson opts;
    BSON_APPEND_INT32(opts.get(), "batchSize", 2);
    const BsonPtr all = NewDoc();
    cursors.emplace_back(
        mongoc_collection_find_with_opts(raw.get(), all.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    ASSERT_TRUE(mongoc_cursor_next(cursors.back().get(), &doc));
  }

  for (const int statements : {150, kDocs}) {
    SCOPED_TRACE(absl::StrCat(statements, " statements"));
    ScopedBson opts;
    BSON_APPEND_BOOL(opts.get(), "ordered", true);
    BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(raw.get(), opts.get()));
    bson_error_t error;
    for (int i = 0; i < statements; ++i) {
      ScopedBson filter, update;
      bson_t set;
      BSON_APPEND_INT32(filter.get(), "_id", i);
      BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
      BSON_APPEND_INT32(&set, "pass", statements);
      bson_append_document_end(update.get(), &set);
      ASSERT_TRUE(mongoc_bulk_operation_update_one_with_opts(bulk.get(), filter.get(), update.get(),
                                                             nullptr, &error))
          << error.message;
    }
    // The job pool's socket time-out (over a minute) ends a command the server never answers.
    ScopedBson reply;
    ASSERT_NE(mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error), 0U) << error.message;
    ScopedBson marked;
    BSON_APPEND_INT32(marked.get(), "pass", statements);
    auto n = coll.Count(Context(), *marked.get());
    ASSERT_OK(n);
    EXPECT_EQ(*n, statements);
  }
}

// With every store connection held, a store call fails at its deadline instead of waiting for
// ever; a job call, drawing from its own pool, goes through; a job call waiting on an exhausted
// job pool gives up when its context is cancelled.
TEST(ClientPoolsTest, WaitsForAConnectionEndAtTheDeadlineOrCancellation) {
  constexpr int kCap = 1;
  Databases dbs = ConnectCapped(testutil::ServiceConfig("poolwait"), kCap);
  Collection coll = dbs.business_db.collection("held");
  InsertNumbered(coll, 1);

  // Holds the only connection of a pool inside a walk of `timeout`'s kind until released.
  auto hold = [&](absl::Duration timeout, Gate& inside, Gate& release) {
    return std::async(std::launch::async, [&, timeout] {
      return coll.Find(
          Context(), *NewDoc(), {},
          [&](const bson_t&) -> Error {
            inside.Open();
            return release.Wait() ? Error() : Error::New("never released");
          },
          timeout);
    });
  };

  Gate store_inside, store_release;
  std::future<Error> store_holder = hold(kStoreTimeout, store_inside, store_release);
  ASSERT_TRUE(store_inside.Wait());
  auto counted = coll.Count(Context(), *NewDoc(), 0, absl::Milliseconds(300));
  ASSERT_FALSE(counted.ok());
  EXPECT_TRUE(counted.error().Is(kDeadlineExceeded)) << counted.error().message();
  auto job_count = coll.Count(Context(), *NewDoc(), 0, kJobCall);
  ASSERT_OK(job_count) << job_count.error().message();
  EXPECT_EQ(*job_count, 1);
  store_release.Open();
  EXPECT_OK(store_holder.get());

  // A job's cursor holds the only job-cursor connection; another job's walk waits for it and
  // leaves when its run is cancelled.
  Gate job_inside, job_release;
  std::future<Error> job_holder = hold(kJobCall, job_inside, job_release);
  ASSERT_TRUE(job_inside.Wait());
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::future<Error> waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return coll.Find(
        ctx, *NewDoc(), {}, [](const bson_t&) { return Error(); }, kJobCall);
  });
  cancel();
  std::vector<std::future<Error>> pending;
  pending.push_back(std::move(waiting));
  Error waited = GetAll(pending)[0];
  EXPECT_TRUE(waited.Is(kCanceled)) << waited.message();
  job_release.Open();
  EXPECT_OK(job_holder.get());
}

// A server that freezes for longer than a store call may wait (a replica-set election, a stalled
// disk) delays a job's walk and writes; it does not cut them.
TEST(ClientPoolsTest, JobCallsWaitOutAFreezeLongerThanTheStoreDeadline) {
  testutil::PrivateFerretDB ferret;
  Databases dbs = testutil::MustConnect(ferret.Config("freeze"));
  Collection coll = dbs.business_db.collection("frozen");
  constexpr int kDocs = 6;
  InsertNumbered(coll, kDocs);
  // Longer than the 5 s that bounds a store call, well inside what a job call waits out.
  constexpr absl::Duration kFreeze = absl::Seconds(7);

  std::thread thaw;
  auto freeze = [&] {
    ASSERT_EQ(::kill(ferret.pid(), SIGSTOP), 0);
    ASSERT_TRUE(testutil::WaitStopped(ferret.pid())) << "the server did not stop";
    thaw = std::thread([&] {
      absl::SleepFor(kFreeze);
      ::kill(ferret.pid(), SIGCONT);
    });
  };

  // The server freezes between two batches of the cursor: the next batch waits for it.
  FindOptions options;
  options.batch_size = 2;
  int seen = 0;
  Error walked = coll.Find(
      Context(), *NewDoc(), options,
      [&](const bson_t&) -> Error {
        if (++seen == 2) freeze();
        return Error();
      },
      kJobCall);
  if (thaw.joinable()) thaw.join();
  EXPECT_OK(walked) << walked.message();
  EXPECT_EQ(seen, kDocs);

  // A write sent to the frozen server completes once it thaws.
  freeze();
  ScopedBson filter, update;
  bson_t set;
  BSON_APPEND_INT32(filter.get(), "n", 0);
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_BOOL(&set, "thawed", true);
  bson_append_document_end(update.get(), &set);
  auto updated = coll.UpdateOne(Context(), *filter.get(), *update.get(), false, kJobCall);
  if (thaw.joinable()) thaw.join();
  ASSERT_OK(updated) << updated.error().message();
  EXPECT_EQ(updated->modified, 1);
}

// The driver signs in with SCRAM on its own: once connected and signed in, no plugin of Cyrus
// SASL (nor a library one of them brings) is loaded, whatever the system has installed.
TEST(ClientPoolsTest, SigningInLoadsNoSaslPlugin) {
  Databases dbs = ConnectCapped(testutil::ServiceConfig("nosasl"), 2);
  ASSERT_OK(dbs.client->Ping(Context()));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("/sasl2/"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sc::mongo
