/*
 * Runs the job execution store against a live database and checks both what it returns and how
 * members are stored. Each test connects, builds a store over the meta database, writes through it
 * or straight into the collection, then reads back. The exact record counts hold only if the
 * collection starts without other records. Steps within a test build on each other: ids and
 * creation times filled in by an insert are used by the later updates, lookups and order checks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::mongo {
namespace {

// Reads the raw document past the store's decoding, so a test can tell an absent member from one
// stored with an empty or zero value, which may look the same once decoded.
bson_type_t StoredType(const Database& db, const model::ObjectID& id, const char* key) {
  ScopedBson filter;
  AppendIDFilter(filter.get(), id);
  auto doc = db.collection("job_executions").FindOne(Context(), *filter.get());
  // A failed or empty lookup gives a type of its own, distinct from BSON_TYPE_EOD for an absent
  // member, so a missing record can't pass a check that a member was left out.
  if (!doc.ok() || !doc->has_value()) return BSON_TYPE_MAXKEY;
  bson_iter_t it;
  return bson_iter_init_find(&it, doc->value().get(), key) ? bson_iter_type(&it) : BSON_TYPE_EOD;
}

TEST(JobExecutionStoreTest, LifecycleOfARecord) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("jobexec"));
  auto store = NewJobExecutionStore(dbs.meta_db);
  const model::ObjectID job = model::ObjectID::New();

  model::JobExecution first;
  first.job_config_id = job;
  first.trigger_type = "schedule";
  first.status = "running";
  first.params_snapshot = R"({"a":1})";
  absl::Time before = absl::Now();
  ASSERT_OK(store->Create(Context(), first));
  EXPECT_FALSE(first.id.IsZero());
  // BSON dates hold whole milliseconds, so the lower bound is cut to them too: with `before` at
  // 1000.7 ms, a creation time of 1000 ms would otherwise seem too early.
  EXPECT_GE(first.created_at, absl::FromUnixMillis(absl::ToUnixMillis(before)));
  // An unset start time and an empty log file are left out of the inserted document, while a zero
  // duration is still written, as a 64-bit integer.
  EXPECT_EQ(StoredType(dbs.meta_db, first.id, "startedAt"), BSON_TYPE_EOD);
  EXPECT_EQ(StoredType(dbs.meta_db, first.id, "logFile"), BSON_TYPE_EOD);
  EXPECT_EQ(StoredType(dbs.meta_db, first.id, "jobConfigId"), BSON_TYPE_OID);
  EXPECT_EQ(StoredType(dbs.meta_db, first.id, "durationMs"), BSON_TYPE_INT64);

  model::JobExecution second = first;
  // The copy carries the first record's id. Kept, it would make this insert count as a repeat of
  // the stored record, and no second one would appear.
  second.id = model::ObjectID();
  second.created_at = first.created_at + absl::Seconds(1);
  ASSERT_OK(store->Create(Context(), second));
  {
    auto stored = store->GetByID(Context(), second.id);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->created_at, first.created_at + absl::Seconds(1)) << "a set time is kept";
    auto stored_first = store->GetByID(Context(), first.id);
    ASSERT_TRUE(stored_first.ok() && stored_first->has_value());
    EXPECT_EQ((*stored_first)->created_at, first.created_at) << "the time given to the caller";
  }

  // Completing changes the outcome fields only.
  model::JobExecution done = first;
  // These two are not outcome fields; they are changed here so that the checks below can show the
  // update left the stored values alone.
  done.trigger_type = "manual";
  done.params_snapshot = "changed";
  done.status = "success";
  done.started_at = absl::FromUnixMillis(1700000000000);
  done.finished_at = absl::FromUnixMillis(1700000001500);
  done.duration_ms = 1500;
  done.result_summary = "ok";
  done.log_text = "line";
  ASSERT_OK(store->UpdateResult(Context(), done));
  // The outcome update writes the log file even when empty, so the member that the insert left out
  // now exists as a string.
  EXPECT_EQ(StoredType(dbs.meta_db, first.id, "logFile"), BSON_TYPE_UTF8);
  auto got = store->GetByID(Context(), first.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->status, "success");
  EXPECT_EQ((*got)->trigger_type, "schedule");
  EXPECT_EQ((*got)->params_snapshot, R"({"a":1})");
  EXPECT_EQ((*got)->duration_ms, 1500);
  EXPECT_EQ((*got)->finished_at, absl::FromUnixMillis(1700000001500));
  EXPECT_EQ((*got)->log_file, "");

  auto list = store->List(Context());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, second.id) << "newest first";

  auto none = store->GetByID(Context(), model::ObjectID::New());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // An update for an unknown id succeeds without inserting anything: the list still holds two
  // records.
  model::JobExecution ghost = done;
  ghost.id = model::ObjectID::New();
  EXPECT_OK(store->UpdateResult(Context(), ghost));
  EXPECT_EQ(store->List(Context())->size(), 2u);
}

// A record with members of the wrong type (written by hand, or by another program) is read
// around on every read of the history: the rest is shown and the members are named; only one
// whose id cannot be read stays out, with an error.
TEST(JobExecutionStoreTest, ARecordWithMembersOfTheWrongTypeIsReadAround) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("jobexecodd"));
  auto store = NewJobExecutionStore(dbs.meta_db);
  model::JobExecution good;
  good.status = "success";
  good.created_at = absl::FromUnixMillis(1700000000000);
  ASSERT_OK(store->Create(Context(), good));
  const model::ObjectID odd_id = model::ObjectID::New();
  ScopedBson odd;
  AppendOID(odd.get(), "_id", odd_id);
  // Two members get the wrong type, next to a valid summary. The other members are simply absent,
  // and the checks below expect those not to be named as unreadable.
  BSON_APPEND_INT32(odd.get(), "status", 3);
  BSON_APPEND_UTF8(odd.get(), "durationMs", "12 ms");
  BSON_APPEND_UTF8(odd.get(), "resultSummary", "kept");
  AppendTime(odd.get(), "createdAt", absl::FromUnixMillis(1700000001000));
  ASSERT_OK(dbs.meta_db.collection("job_executions").InsertOne(Context(), *odd.get()).error());

  auto page = store->Page(Context(), model::ExecutionQuery{});
  ASSERT_OK(page.error());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, odd_id);
  EXPECT_EQ(page->items[0].result_summary, "kept");
  EXPECT_EQ(page->items[0].unreadable, (std::vector<std::string>{"status", "durationMs"}));
  EXPECT_TRUE(page->items[1].unreadable.empty());
  auto detail = store->GetByID(Context(), odd_id);
  ASSERT_OK(detail.error());
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ((*detail)->unreadable, (std::vector<std::string>{"status", "durationMs"}));
  // An unreadable member keeps its default: the text "12 ms" is not parsed into 12.
  EXPECT_EQ((*detail)->duration_ms, 0);
  // The dashboard's, the statistics' and the count's reads go around it too.
  auto newest = store->Newest(Context(), 5);
  ASSERT_OK(newest.error());
  EXPECT_EQ(newest->size(), 2u);
  auto summaries = store->ListSummaries(Context());
  ASSERT_OK(summaries.error());
  EXPECT_EQ(summaries->size(), 2u);
  // The bound lies one second before the older record's creation and two before the odd one's, so
  // both fall inside.
  auto since = store->CreatedSince(Context(), absl::FromUnixMillis(1699999999000), std::nullopt);
  ASSERT_OK(since.error());
  EXPECT_EQ(since->size(), 2u);
  auto counted = store->CountMatching(Context(), model::ExecutionQuery{});
  ASSERT_OK(counted.error());
  EXPECT_EQ(*counted, 2);

  // The creation time is valid, leaving the id as the only fault. This step comes last because
  // from here on the page read fails as a whole, not just for this record.
  ScopedBson no_id;
  BSON_APPEND_UTF8(no_id.get(), "_id", "not an id");
  AppendTime(no_id.get(), "createdAt", absl::FromUnixMillis(1700000002000));
  ASSERT_OK(dbs.meta_db.collection("job_executions").InsertOne(Context(), *no_id.get()).error());
  EXPECT_FALSE(store->Page(Context(), model::ExecutionQuery{}).ok());
}

// The batch writes of many records at once answer for each as its single write would, over
// more statements than one command of our stand-in database takes.
TEST(JobExecutionStoreTest, BatchWritesAnswerForEachRecordAsItsSingleWrite) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("jobexecbatch"));
  auto store = NewJobExecutionStore(dbs.meta_db);
  constexpr int kRecords = 120;
  std::vector<model::JobExecution> records(kRecords);
  // These pointers lead into `records`, which must not be resized while they are in use; the batch
  // insert fills in ids and creation times through them.
  std::vector<model::JobExecution*> creates;
  for (int i = 0; i < kRecords; ++i) {
    records[i].job_config_id = model::ObjectID::New();
    records[i].status = "running";
    records[i].trigger_type = "schedule";
    if (i % 2 == 0) records[i].id = model::ObjectID::New();  // the others get theirs here
    creates.push_back(&records[i]);
  }
  // One of them is stored already: an insert sent again after its reply was lost, in the middle
  // of the second command.
  ASSERT_OK(store->Create(Context(), records[70]));
  // Taken after record 70 was inserted, whose creation time may therefore be earlier; that is why
  // the loop below leaves it out of the time check.
  const absl::Time before = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now()));
  const std::vector<Error> created = store->CreateMany(Context(), creates);
  ASSERT_EQ(created.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_OK(created[i]) << i;
    EXPECT_FALSE(records[i].id.IsZero()) << i;
    if (i != 70) {
      EXPECT_GE(records[i].created_at, before) << i;
    }
  }
  auto list = store->List(Context());
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kRecords)) << "each record once";

  // Copied only after the batch insert, so that each outcome carries the id its update is matched
  // by, including the ids chosen by the store.
  std::vector<model::JobExecution> outcomes = records;
  std::vector<const model::JobExecution*> updates;
  for (int i = 0; i < kRecords; ++i) {
    // Multiples of three fail and the rest succeed, so 0 and 3 are "failed", 1 and 2 "success".
    // With a finish time and log text that differ for each index, an outcome written to the wrong
    // record would show.
    outcomes[i].status = i % 3 ? "success" : "failed";
    outcomes[i].finished_at = absl::FromUnixMillis(1700000000000 + i);
    outcomes[i].log_text = absl::StrCat("run ", i);
    outcomes[i].params_snapshot = "not an outcome";
    updates.push_back(&outcomes[i]);
  }
  // Added at the end, so the first 120 updates keep the same index as their records.
  model::JobExecution ghost = outcomes[0];
  ghost.id = model::ObjectID::New();
  updates.push_back(&ghost);  // a missing record is no error
  const std::vector<Error> updated = store->UpdateResults(Context(), updates);
  ASSERT_EQ(updated.size(), updates.size());
  for (const Error& err : updated) EXPECT_OK(err);
  for (int i = 0; i < kRecords; ++i) {
    auto got = store->GetByID(Context(), records[i].id);
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_EQ((*got)->status, outcomes[i].status) << i;
    EXPECT_EQ((*got)->finished_at, outcomes[i].finished_at) << i;
    EXPECT_EQ((*got)->log_text, outcomes[i].log_text) << i;
    EXPECT_EQ((*got)->params_snapshot, "") << "only the outcome is written";
  }
  // The count is still 120, so the update for the missing record inserted nothing.
  EXPECT_EQ(store->List(Context())->size(), static_cast<size_t>(kRecords));
}

}  // namespace
}  // namespace sc::mongo
