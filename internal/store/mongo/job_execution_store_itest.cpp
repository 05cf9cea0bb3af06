/*
 * Takes one execution record through creation, completion and lookup on a test database, checking
 * both decoded records and the BSON types stored under them. The steps share state and depend on
 * their order: the second record is copied from the first once Create has filled in its id and
 * time, and the closing count of two holds only while no other step inserts.
 */
#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

// Failure and absence get different markers: MAXKEY when the read fails or finds no document, EOD
// when the document lacks the key. A failed lookup therefore can't pass for a member left out.
bson_type_t StoredType(const Database& db, const model::ObjectID& id, const char* key) {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto doc = db.collection("job_executions").FindOne(Context(), *filter.get());
  if (!doc.ok() || !doc->has_value()) return BSON_TYPE_MAXKEY;
  bson_iter_t it;
  return bson_iter_init_find(&it, doc->value().get(), key) ? bson_iter_type(&it) : BSON_TYPE_EOD;
}

TEST(JobExecutionStoreTest, LifecycleOfARecord) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("jobexec"));
  auto store = NewJobExecutionStore(dbs.MetaDB);
  const model::ObjectID job = model::ObjectID::New();

  model::JobExecution first;
  first.JobConfigID = job;
  first.TriggerType = "schedule";
  first.Status = "running";
  first.ParamsSnapshot = R"({"a":1})";
  absl::Time before = absl::Now();
  ASSERT_OK(store->Create(Context(), first));
  EXPECT_FALSE(first.ID.IsZero());
  // BSON dates hold whole milliseconds, so `before` is cut down likewise; otherwise a record
  // created within the same millisecond could seem older than it.
  EXPECT_GE(first.CreatedAt, absl::FromUnixMillis(absl::ToUnixMillis(before)));
  EXPECT_EQ(StoredType(dbs.MetaDB, first.ID, "startedAt"), BSON_TYPE_EOD);
  EXPECT_EQ(StoredType(dbs.MetaDB, first.ID, "logFile"), BSON_TYPE_EOD);
  EXPECT_EQ(StoredType(dbs.MetaDB, first.ID, "jobConfigId"), BSON_TYPE_OID);
  EXPECT_EQ(StoredType(dbs.MetaDB, first.ID, "durationMs"), BSON_TYPE_INT64);

  model::JobExecution second = first;
  // The copy still carries the first record's id, which Create would take for a repeated insert
  // and store nothing new.
  second.ID = model::ObjectID();
  second.CreatedAt = first.CreatedAt + absl::Seconds(1);
  ASSERT_OK(store->Create(Context(), second));
  {
    auto stored = store->GetByID(Context(), second.ID);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->CreatedAt, first.CreatedAt + absl::Seconds(1)) << "a set time is kept";
    auto stored_first = store->GetByID(Context(), first.ID);
    ASSERT_TRUE(stored_first.ok() && stored_first->has_value());
    EXPECT_EQ((*stored_first)->CreatedAt, first.CreatedAt) << "the time given to the caller";
  }

  // Completing changes the outcome fields only.
  model::JobExecution done = first;
  done.TriggerType = "manual";
  done.ParamsSnapshot = "changed";
  done.Status = "success";
  done.StartedAt = absl::FromUnixMillis(1700000000000);
  done.FinishedAt = absl::FromUnixMillis(1700000001500);
  done.DurationMs = 1500;
  done.ResultSummary = "ok";
  done.LogText = "line";
  ASSERT_OK(store->UpdateResult(Context(), done));
  // Create left the empty log file out, while UpdateResult writes it even when empty.
  EXPECT_EQ(StoredType(dbs.MetaDB, first.ID, "logFile"), BSON_TYPE_UTF8);
  auto got = store->GetByID(Context(), first.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Status, "success");
  EXPECT_EQ((*got)->TriggerType, "schedule");
  EXPECT_EQ((*got)->ParamsSnapshot, R"({"a":1})");
  EXPECT_EQ((*got)->DurationMs, 1500);
  EXPECT_EQ((*got)->FinishedAt, absl::FromUnixMillis(1700000001500));
  EXPECT_EQ((*got)->LogFile, "");

  auto list = store->List(Context());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second.ID) << "newest first";

  auto none = store->GetByID(Context(), model::ObjectID::New());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  model::JobExecution ghost = done;
  ghost.ID = model::ObjectID::New();
  // Success here must not mean an upsert: the count below stays at two.
  EXPECT_OK(store->UpdateResult(Context(), ghost));
  EXPECT_EQ(store->List(Context())->size(), 2u);
}

}  // namespace
}  // namespace sc::mongo
