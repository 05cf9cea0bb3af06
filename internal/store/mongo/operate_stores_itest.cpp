// The stores of the worker's operating features against the test server: run claims, the
// instances' heartbeats, the mending of cut-off runs and the reads of job changes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "absl/time/clock.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/errors.h"
#include "internal/store/mongo/job_config_changes.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/run_claim_store.h"
#include "internal/store/mongo/worker_registry_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::mongo {
namespace {

absl::Time Millis(int64_t ms) { return absl::FromUnixMillis(ms); }

// Many claimers of the same runs at once: each run is won exactly once.
TEST(RunClaimStoreTest, EachRunIsWonOnce) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("claims"));
  auto store = NewRunClaimStore(dbs.meta_db);
  const model::ObjectID job = model::ObjectID::New();
  constexpr int kRuns = 20;
  constexpr int kClaimers = 4;
  std::atomic<int> won{0}, lost{0}, failed{0};
  std::vector<std::thread> claimers;
  for (int w = 0; w < kClaimers; ++w) {
    claimers.emplace_back([&, w] {
      for (int i = 0; i < kRuns; ++i) {
        model::RunClaim c;
        c.job_config_id = job;
        c.due_at = Millis(1700000000000 + i * 1000);
        c.runner_id = "w" + std::to_string(w);
        c.execution_id = model::ObjectID::New();
        c.claimed_at = timeutil::TruncateToMillis(absl::Now());
        auto r = store->Claim(Context(), c);
        if (!r.ok()) {
          ++failed;
        } else if (*r) {
          ++won;
        } else {
          ++lost;
        }
      }
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), kRuns);
  EXPECT_EQ(lost.load(), kRuns * (kClaimers - 1));
  auto list = store->ListForJob(Context(), job);
  ASSERT_OK(list) << list.error().message();
  ASSERT_EQ(list->size(), static_cast<size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ((*list)[i].due_at, Millis(1700000000000 + i * 1000));
  EXPECT_EQ(RunClaimKey(job, Millis(1700000000123)), job.Hex() + "@1700000000123");
  EXPECT_EQ(RunClaimKey(job, Millis(1700000000123), 1), job.Hex() + "@1700000000123");
  EXPECT_EQ(RunClaimKey(job, Millis(1700000000123), 3), job.Hex() + "@1700000000123#3");

  // Old claims go in bounded batches; younger ones stay.
  auto n = store->DeleteDueBefore(Context(), Millis(1700000000000 + 15 * 1000), 10);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 10);
  n = store->DeleteDueBefore(Context(), Millis(1700000000000 + 15 * 1000), 10);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 5);
  list = store->ListForJob(Context(), job);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ(list->front().due_at, Millis(1700000000000 + 15 * 1000));
}

// A claim whose insert fails for any reason but an existing claim is an error, never a claim
// lost to another worker: here the server is frozen past the store call's deadline.
TEST(RunClaimStoreTest, AFailedInsertIsAnErrorNotALoss) {
  testutil::PrivateFerretDB ferret;
  Databases dbs = testutil::MustConnect(ferret.Config("claimfail"));
  auto store = NewRunClaimStore(dbs.meta_db);
  model::RunClaim c;
  c.job_config_id = model::ObjectID::New();
  c.due_at = Millis(1700000000000);
  c.runner_id = "w";
  c.execution_id = model::ObjectID::New();
  ASSERT_EQ(::kill(ferret.pid(), SIGSTOP), 0);
  ASSERT_TRUE(testutil::WaitStopped(ferret.pid()));
  auto frozen = store->Claim(Context(), c);
  ::kill(ferret.pid(), SIGCONT);
  ASSERT_FALSE(frozen.ok()) << "a failed insert read as " << (*frozen ? "won" : "lost");
  EXPECT_FALSE(frozen.error().Is(kErrDuplicateKey)) << frozen.error().message();
  // The same claim later: won when the frozen insert never landed, lost when it did; either way
  // a second attempt by the same worker is refused, which the caller must read back.
  auto again = store->Claim(Context(), c);
  ASSERT_OK(again) << again.error().message();
  auto second = store->Claim(Context(), c);
  ASSERT_OK(second);
  EXPECT_FALSE(*second);
  Disconnect(dbs);
}

TEST(WorkerRegistryStoreTest, BeatsSweepMarksAndForgetting) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("registry"));
  auto store = NewWorkerRegistryStore(dbs.meta_db);
  RunnerRecord r;
  r.id = "host:1";
  r.kind = "worker";
  r.host = "host";
  r.pid = 1;
  r.started_at = Millis(1700000000000);
  r.heartbeat_at = Millis(1700000005000);
  r.stale_after = absl::Seconds(30);
  ASSERT_OK(store->Put(Context(), r));
  auto got = store->Get(Context(), "host:1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->heartbeat_at, r.heartbeat_at);
  EXPECT_EQ((*got)->stale_after, absl::Seconds(30));
  EXPECT_EQ((*got)->kind, "worker");
  EXPECT_FALSE((*got)->swept);

  // A mark made on an old heartbeat misses a newer one.
  auto marked = store->MarkSwept(Context(), "host:1", Millis(1700000000000));
  ASSERT_OK(marked);
  EXPECT_FALSE(*marked);
  marked = store->MarkSwept(Context(), "host:1", r.heartbeat_at);
  ASSERT_OK(marked);
  EXPECT_TRUE(*marked);
  auto unswept = store->ListUnswept(Context());
  ASSERT_OK(unswept);
  EXPECT_TRUE(unswept->empty());

  // A heartbeat that comes back clears the mark.
  r.heartbeat_at = Millis(1700000009000);
  ASSERT_OK(store->Put(Context(), r));
  unswept = store->ListUnswept(Context());
  ASSERT_OK(unswept);
  ASSERT_EQ(unswept->size(), 1u);
  EXPECT_EQ(unswept->front().heartbeat_at, r.heartbeat_at);

  // Only swept instances silent since before the cutoff are forgotten.
  ASSERT_OK(store->MarkSwept(Context(), "host:1", r.heartbeat_at));
  RunnerRecord live = r;
  live.id = "host:2";
  ASSERT_OK(store->Put(Context(), live));
  auto n = store->DeleteSweptBefore(Context(), Millis(1700000010000), 500);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(store->Get(Context(), "host:1")->has_value());
  EXPECT_TRUE(store->Get(Context(), "host:2")->has_value());
}

// A heartbeat is stamped by the database server: the time the caller's record holds is not used,
// the time returned is the one stored, and the instance's other members are written beside it.
TEST(WorkerRegistryStoreTest, BeatTakesTheServersTime) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("servertime"));
  auto store = NewWorkerRegistryStore(dbs.meta_db);
  RunnerRecord r;
  r.id = "api-1@0123456789abcdef01234567";
  r.name = "api-1";
  r.kind = "api";
  r.stale_after = absl::Seconds(90);
  r.heartbeat_at = Millis(1000);  // a host clock far off
  const absl::Time before = absl::Now() - absl::Milliseconds(1);
  auto first = store->Beat(Context(), r);
  ASSERT_OK(first);
  auto second = store->Beat(Context(), r);
  ASSERT_OK(second);
  // The server runs on this host here, so its clock is this one's.
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, *second);
  EXPECT_LE(*second, absl::Now() + absl::Milliseconds(1));
  auto got = store->Get(Context(), r.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->heartbeat_at, *second);
  EXPECT_EQ((*got)->name, "api-1");
  EXPECT_EQ((*got)->kind, "api");
  EXPECT_EQ((*got)->stale_after, absl::Seconds(90));
  Disconnect(dbs);
}

// The records of one runner that are still running become failed runs cut off at the runner's
// last sign of life; finished ones, other runners' and records naming no runner stay as they are.
TEST(JobExecutionStoreTest, FailRunsCutOffTouchesOnlyTheRunnersRunningRecords) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("cutoff"));
  auto store = NewJobExecutionStore(dbs.meta_db);
  const absl::Time t0 = Millis(1700000000000);
  struct Seed {
    const char* name;
    std::string runner;
    std::string trigger;
    std::string status;
    absl::Duration started;  // after t0
    // After the cut-off:
    std::string want_status;
    std::string want_summary;
    absl::Duration want_finished;  // after t0; zero: none
  } seeds[] = {
      {"scheduled run", "dead", "schedule", "running", absl::Seconds(1), "failed",
       "scheduled execution failed", absl::Seconds(10)},
      {"manual run", "dead", "manual", "running", absl::Seconds(2), "failed",
       "manual execution failed", absl::Seconds(10)},
      {"started after the last heartbeat", "dead", "schedule", "running", absl::Seconds(12),
       "failed", "scheduled execution failed", absl::Seconds(12)},
      {"finished", "dead", "schedule", "success", absl::Seconds(1), "success", "ok",
       absl::ZeroDuration()},
      {"another runner's", "alive", "schedule", "running", absl::Seconds(1), "running", "",
       absl::ZeroDuration()},
      {"no runner recorded", "", "schedule", "running", absl::Seconds(1), "running", "",
       absl::ZeroDuration()},
  };
  std::vector<model::ObjectID> ids;
  for (const Seed& s : seeds) {
    model::JobExecution e;
    e.job_config_id = model::ObjectID::New();
    e.trigger_type = s.trigger;
    e.status = s.status;
    e.result_summary = s.status == "success" ? "ok" : "";
    e.started_at = t0 + s.started;
    e.created_at = t0 + s.started;
    e.runner_id = s.runner;
    ASSERT_OK(store->Create(Context(), e));
    ids.push_back(e.id);
  }
  // The runner id is stored only when there is one.
  auto bare = store->GetByID(Context(), ids.back());
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ((*bare)->runner_id, "");

  const std::string msg = "worker stopped before the run finished: no heartbeat from worker dead";
  auto n = store->FailRunsCutOff(Context(), "dead", t0 + absl::Seconds(10), msg, 2);
  ASSERT_OK(n) << n.error().message();
  EXPECT_EQ(*n, 2) << "a full batch";
  n = store->FailRunsCutOff(Context(), "dead", t0 + absl::Seconds(10), msg, 2);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  n = store->FailRunsCutOff(Context(), "", t0 + absl::Seconds(10), msg, 100);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);

  for (size_t i = 0; i < ids.size(); ++i) {
    const Seed& s = seeds[i];
    SCOPED_TRACE(s.name);
    auto got = store->GetByID(Context(), ids[i]);
    ASSERT_TRUE(got.ok() && got->has_value());
    const model::JobExecution& e = **got;
    EXPECT_EQ(e.status, s.want_status);
    EXPECT_EQ(e.result_summary, s.want_summary);
    EXPECT_EQ(e.runner_id, s.runner);
    if (s.want_status == "failed") {
      EXPECT_EQ(e.error_message, msg);
      EXPECT_EQ(e.log_text, msg);
      EXPECT_EQ(e.finished_at, t0 + s.want_finished);
      EXPECT_EQ(e.duration_ms, absl::ToInt64Milliseconds(s.want_finished - s.started));
      EXPECT_EQ(e.trigger_type, s.trigger);
    } else {
      EXPECT_EQ(e.error_message, "");
    }
  }
}

TEST(JobConfigChangesTest, ChangedSinceAndAllIDs) {
  Databases dbs = testutil::MustConnect(testutil::ServiceConfig("changes"));
  auto jobs = NewJobConfigStore(dbs.meta_db);
  auto changes = NewJobConfigChanges(dbs.meta_db);
  model::JobConfig a = model::NewJobConfig("a", "sample-handler");
  model::JobConfig b = model::NewJobConfig("b", "sample-handler");
  ASSERT_OK(jobs->Create(Context(), a));
  ASSERT_OK(jobs->Create(Context(), b));
  // Disabled jobs are changes too.
  ASSERT_OK(jobs->ToggleEnabled(Context(), b.id, false));
  auto got = jobs->GetByID(Context(), b.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  const absl::Time b_written = (*got)->updated_at;

  auto since = changes->ChangedSince(Context(), b_written);
  ASSERT_OK(since) << since.error().message();
  ASSERT_GE(since->jobs.size(), 1u);
  EXPECT_EQ(since->jobs.back().id, b.id);
  for (const auto& j : since->jobs) EXPECT_GE(j.updated_at, b_written);
  auto all = changes->ChangedSince(Context(), absl::UnixEpoch());
  ASSERT_OK(all);
  ASSERT_EQ(all->jobs.size(), 2u);
  EXPECT_LE(all->jobs[0].updated_at, all->jobs[1].updated_at) << "oldest write first";
  EXPECT_TRUE(all->unreadable.empty());
  auto none = changes->ChangedSince(Context(), b_written + absl::Hours(1));
  ASSERT_OK(none);
  EXPECT_TRUE(none->jobs.empty());

  // A document the decoder refuses (a name that is a number), written before a good one: it is
  // named, and the jobs after it still come.
  model::JobConfig c = model::NewJobConfig("c", "sample-handler");
  ASSERT_OK(jobs->Create(Context(), c));
  const model::ObjectID broken = model::ObjectID::New();
  {
    BsonPtr doc = NewDoc();
    AppendIDFilter(doc.get(), broken);
    BSON_APPEND_INT32(doc.get(), "name", 5);
    AppendString(doc.get(), "handlerKey", "sample-handler");
    AppendTime(doc.get(), "updatedAt", b_written + absl::Minutes(1));
    ASSERT_OK(dbs.meta_db.collection("job_configs").InsertOne(Context(), *doc.get()));
  }
  model::JobConfig d = model::NewJobConfig("d", "sample-handler");
  d.id = model::ObjectID::New();
  d.updated_at = b_written + absl::Minutes(2);
  ASSERT_OK(dbs.meta_db.collection("job_configs").InsertOne(Context(), *EncodeJobConfig(d)));
  auto mixed = changes->ChangedSince(Context(), b_written + absl::Seconds(30));
  ASSERT_OK(mixed) << mixed.error().message();
  ASSERT_EQ(mixed->unreadable.size(), 1u);
  EXPECT_EQ(mixed->unreadable[0].id, broken.Hex());
  EXPECT_FALSE(mixed->unreadable[0].error.message().empty());
  bool d_seen = false;
  for (const auto& j : mixed->jobs) d_seen = d_seen || j.id == d.id;
  EXPECT_TRUE(d_seen) << "the job written after the bad document";

  auto ids = changes->AllIDs(Context());
  ASSERT_OK(ids);
  std::vector<model::ObjectID> want = {a.id, b.id, c.id, broken, d.id};
  std::sort(ids->begin(), ids->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
}

}  // namespace
}  // namespace sc::mongo
