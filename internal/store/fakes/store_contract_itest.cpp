// The store rules that the consumers rely on, as one table run against both the in-memory fakes
// of the unit tests and the MongoDB stores, through the stores' narrow interfaces. A rule the
// fakes get wrong would let a unit test pass on behaviour the stores do not have.
//
// Lists sorted by a time have no fixed order among equal times (FerretDB returns ties in any
// order), so fixtures that check an order never write two records in the same millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/fakes/fakes.h"
#include "internal/store/mongo/account_errors.h"
#include "internal/store/mongo/admin_profile_store.h"
#include "internal/store/mongo/admin_user_store.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/job_config_changes.h"
#include "internal/store/mongo/job_config_store.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/store/mongo/run_claim_store.h"
#include "internal/store/mongo/system_config_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/auth/password.h"
#include "pkg/errors/testing.h"
#include "pkg/timeutil/timeutil.h"

namespace sc::store {
namespace {

constexpr char kDefaultPassword[] = "contract-pw";

// One backend's stores, behind their consumers' interfaces; the job configurations' four are
// views of one store.
struct Stores {
  std::shared_ptr<void> keepAlive;  // the connection the MongoDB stores use; destroyed last
  bool fake = false;
  std::shared_ptr<JobConfigLister> jobs;
  std::shared_ptr<JobConfigStore> scheduled;
  std::shared_ptr<JobConfigUpserter> upserter;
  std::shared_ptr<JobConfigChanges> changes;
  std::shared_ptr<JobExecutionLister> execs;
  std::shared_ptr<RunClaims> claims;
  std::shared_ptr<AdminProfileStore> profile;
  std::shared_ptr<AdminUserStore> users;
  std::shared_ptr<SystemConfigStore> configs;
  std::shared_ptr<GlobalConfigStore> global;
  // Stores a job document with `id` that cannot be decoded, written now.
  std::function<void(const model::ObjectID& id)> storeUnreadableJob;
};

Stores FakeStores() {
  auto log = std::make_shared<fakes::CallLog>();
  Stores s;
  s.fake = true;
  auto jobs = std::make_shared<fakes::FakeJobStore>(log);
  s.jobs = jobs;
  s.scheduled = jobs;
  s.upserter = jobs;
  s.changes = jobs;
  s.execs = std::make_shared<fakes::FakeExecutionStore>(log);
  s.claims = std::make_shared<fakes::FakeRunClaims>(log);
  s.profile = std::make_shared<fakes::FakeProfileStore>(log, kDefaultPassword);
  s.users = std::make_shared<fakes::FakeUserStore>(log, kDefaultPassword);
  s.configs = std::make_shared<fakes::FakeSystemConfigStore>(log);
  s.global = std::make_shared<fakes::FakeGlobalConfigStore>(log);
  s.storeUnreadableJob = [jobs](const model::ObjectID& id) {
    auto lock = jobs->Lock();
    jobs->unreadable.push_back({id.Hex(), Error::New("decode job config: name: not a string")});
  };
  return s;
}

// Over a meta database of its own, empty at the start.
Stores MongoStores() {
  auto dbs = std::make_shared<mongo::Databases>(
      testutil::MustConnect(testutil::ServiceConfig("contract")));
  const mongo::Database& meta = dbs->MetaDB;
  Stores s;
  s.keepAlive = dbs;
  auto jobs = mongo::NewJobConfigStore(meta);
  s.jobs = jobs;
  s.scheduled = jobs;
  s.upserter = jobs;
  s.changes = mongo::NewJobConfigChanges(meta);
  s.execs = mongo::NewJobExecutionStore(meta);
  s.claims = mongo::NewRunClaimStore(meta);
  s.profile = mongo::NewAdminProfileStore(meta, kDefaultPassword);
  s.users = mongo::NewAdminUserStore(meta, kDefaultPassword);
  s.configs = mongo::NewSystemConfigStore(meta);
  s.global = mongo::NewGlobalConfigStore(meta);
  s.storeUnreadableJob = [dbs](const model::ObjectID& id) {
    mongo::BsonPtr doc = mongo::NewDoc();
    mongo::AppendIDFilter(doc.get(), id);
    BSON_APPEND_INT32(doc.get(), "name", 5);  // not a string
    mongo::AppendString(doc.get(), "handlerKey", "handler-unreadable");
    mongo::AppendTime(doc.get(), "updatedAt", timeutil::TruncateToMillis(absl::Now()));
    ASSERT_OK(dbs->MetaDB.collection("job_configs").InsertOne(Context(), *doc.get()));
  };
  return s;
}

struct Backend {
  const char* name;
  Stores (*make)();
};

const Backend kBackends[] = {{"Fake", FakeStores}, {"Mongo", MongoStores}};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// ---- helpers of the cases ----

absl::Time NowMs() { return timeutil::TruncateToMillis(absl::Now()); }

// Returns once the clock has left its current millisecond, so that every time a store stamps
// after this call is later than every time it stamped before.
void PassMillisecond() {
  const absl::Time now = NowMs();
  while (NowMs() <= now) std::this_thread::yield();
}

// `t` is a time a store took during a call that began at `before` (whole milliseconds).
void ExpectStamped(absl::Time t, absl::Time before) {
  EXPECT_GE(t, before);
  EXPECT_LE(t, absl::Now());
  EXPECT_EQ(t, timeutil::TruncateToMillis(t)) << "stored times have millisecond precision";
}

template <typename Record>
std::vector<std::string> IDs(const std::vector<Record>& list) {
  std::vector<std::string> out;
  for (const Record& r : list) out.push_back(r.ID.Hex());
  return out;
}

std::vector<std::string> Hex(std::initializer_list<model::ObjectID> ids) {
  std::vector<std::string> out;
  for (const model::ObjectID& id : ids) out.push_back(id.Hex());
  return out;
}

// A time of its own per fixture record: whole milliseconds, apart by `step`.
absl::Time At(int step) { return absl::FromUnixMillis(1714550400000 + int64_t{step} * 1000); }

const Context kCtx;

template <typename T>
T Must(Result<T> r) {
  EXPECT_OK(r);
  return r.ok() ? std::move(*r) : T();
}

model::JobConfig NewJob(Stores& s, const std::string& name, bool enabled = false,
                        const std::string& last_status = "") {
  model::JobConfig job;
  job.Name = name;
  job.HandlerKey = "handler-" + name;
  job.Enabled = enabled;
  job.ScheduleType = "interval";
  job.ScheduleValue = "1m";
  job.DefaultParams = R"({"a":1})";
  job.LastStatus = last_status;
  EXPECT_OK(s.jobs->Create(kCtx, job));
  return job;
}

model::JobConfig GetJob(Stores& s, const model::ObjectID& id) {
  auto found = Must(s.jobs->GetByID(kCtx, id));
  EXPECT_TRUE(found.has_value());
  return found.value_or(model::JobConfig());
}

model::JobExecution NewExec(Stores& s, const model::ObjectID& job, absl::Time created,
                            const std::string& status = "success") {
  model::JobExecution e;
  e.JobConfigID = job;
  e.TriggerType = "schedule";
  e.Status = status;
  e.ParamsSnapshot = R"({"p":1})";
  e.StartedAt = created;
  e.FinishedAt = created + absl::Milliseconds(5);
  e.DurationMs = 5;
  e.ResultSummary = "scheduled execution succeeded";
  e.ErrorMessage = "none";
  e.LogText = "log";
  e.RunnerID = "runner-1";
  e.CreatedAt = created;
  EXPECT_OK(s.execs->Create(kCtx, e));
  return e;
}

model::AdminUser NewUser(Stores& s, const std::string& account, const std::string& password,
                         const std::string& status = "") {
  model::AdminUser u;
  u.Account = account;
  u.Nickname = "nick " + account;
  u.Status = status;
  u.Remark = "remark";
  u.PasswordHash = auth::LegacySHA256Hex(password);
  EXPECT_OK(s.users->Create(kCtx, u));
  return u;
}

model::AdminUser GetUser(Stores& s, const model::ObjectID& id) {
  auto found = Must(s.users->GetByID(kCtx, id));
  EXPECT_TRUE(found.has_value());
  return found.value_or(model::AdminUser());
}

model::SystemConfig NewConfig(Stores& s, const std::string& key) {
  model::SystemConfig c;
  c.Key = key;
  c.Title = "title " + key;
  c.Value = "v";
  c.ValueType = "string";
  c.Enabled = true;
  EXPECT_OK(s.configs->Create(kCtx, c));
  return c;
}

model::SystemConfig GetConfig(Stores& s, const model::ObjectID& id) {
  auto found = Must(s.configs->GetByID(kCtx, id));
  EXPECT_TRUE(found.has_value());
  return found.value_or(model::SystemConfig());
}

// ---- the behaviours ----

struct Behaviour {
  const char* name;
  std::function<void(Stores&)> check;
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

const Behaviour kBehaviours[] = {
    // Job configurations.
    {"JobCreateFillsIDTimesAndIdleStatus",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::JobConfig job = NewJob(s, "a");
       EXPECT_FALSE(job.ID.IsZero());
       EXPECT_EQ(job.LastStatus, "idle");
       ExpectStamped(job.CreatedAt, before);
       EXPECT_EQ(job.UpdatedAt, job.CreatedAt);
       model::JobConfig stored = GetJob(s, job.ID);
       EXPECT_EQ(stored.Name, "a");
       EXPECT_EQ(stored.HandlerKey, "handler-a");
       EXPECT_EQ(stored.ScheduleType, "interval");
       EXPECT_EQ(stored.ScheduleValue, "1m");
       EXPECT_EQ(stored.DefaultParams, R"({"a":1})");
       EXPECT_EQ(stored.LastStatus, "idle");
       EXPECT_EQ(stored.LastRunAt, std::nullopt);
       EXPECT_EQ(stored.NextRunAt, std::nullopt);
       EXPECT_EQ(stored.CreatedAt, job.CreatedAt);
       EXPECT_EQ(stored.UpdatedAt, job.UpdatedAt);
       EXPECT_EQ(NewJob(s, "b", false, "success").LastStatus, "success");
     }},
    {"JobNotFoundIsNoneAndWritesOfNoJobChangeNothing",
     [](Stores& s) {
       const model::ObjectID missing = model::ObjectID::New();
       EXPECT_EQ(Must(s.jobs->GetByID(kCtx, missing)), std::nullopt);
       model::JobConfig ghost;
       ghost.ID = missing;
       ghost.Name = "ghost";
       EXPECT_OK(s.jobs->Update(kCtx, ghost));
       EXPECT_OK(s.jobs->ToggleEnabled(kCtx, missing, true));
       EXPECT_OK(s.jobs->UpdateRunState(kCtx, missing, "failed", At(1)));
       EXPECT_TRUE(Must(s.jobs->List(kCtx)).empty());
       EXPECT_EQ(Must(s.jobs->Count(kCtx)).total, 0);
     }},
    {"JobUpdateWritesItsFieldsAndTheUpdateTimeOnly",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a", false, "success");
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, job.ID, "success", At(1)));
       const model::JobConfig before = GetJob(s, job.ID);
       PassMillisecond();
       model::JobConfig edit = job;
       edit.Name = "renamed";
       edit.HandlerKey = "other";
       edit.Enabled = true;
       edit.ScheduleType = "cron";
       edit.ScheduleValue = "*/5 * * * *";
       edit.DefaultParams = "{}";
       edit.LastStatus = "failed";
       edit.LastRunAt = At(2);
       edit.NextRunAt = At(3);
       edit.CreatedAt = At(4);
       const absl::Time start = NowMs();
       ASSERT_OK(s.jobs->Update(kCtx, edit));
       ExpectStamped(edit.UpdatedAt, start);
       model::JobConfig after = GetJob(s, job.ID);
       EXPECT_EQ(after.Name, "renamed");
       EXPECT_EQ(after.HandlerKey, "other");
       EXPECT_TRUE(after.Enabled);
       EXPECT_EQ(after.ScheduleType, "cron");
       EXPECT_EQ(after.ScheduleValue, "*/5 * * * *");
       EXPECT_EQ(after.DefaultParams, "{}");
       EXPECT_EQ(after.UpdatedAt, edit.UpdatedAt);
       EXPECT_EQ(after.LastStatus, "success");
       EXPECT_EQ(after.LastRunAt, At(1));
       EXPECT_EQ(after.NextRunAt, before.NextRunAt);
       EXPECT_EQ(after.CreatedAt, job.CreatedAt);
     }},
    {"JobToggleEnabledSetsTheFlagAndTheUpdateTime",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, job.ID, true));
       model::JobConfig on = GetJob(s, job.ID);
       EXPECT_TRUE(on.Enabled);
       ExpectStamped(on.UpdatedAt, start);
       EXPECT_EQ(on.CreatedAt, job.CreatedAt);
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, job.ID, false));
       EXPECT_FALSE(GetJob(s, job.ID).Enabled);
     }},
    {"JobUpdateRunStateWritesTheLastRunOnlyWhenGiven",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, job.ID, "failed", At(1)));
       model::JobConfig ran = GetJob(s, job.ID);
       EXPECT_EQ(ran.LastStatus, "failed");
       EXPECT_EQ(ran.LastRunAt, At(1));
       ExpectStamped(ran.UpdatedAt, start);
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, job.ID, "Weird", std::nullopt));
       model::JobConfig again = GetJob(s, job.ID);
       EXPECT_EQ(again.LastStatus, "Weird") << "the status text is stored unchanged";
       EXPECT_EQ(again.LastRunAt, At(1));
     }},
    {"JobListIsMostRecentlyWrittenFirst",
     [](Stores& s) {
       auto written = [&](const model::JobConfig& j) {
         PassMillisecond();
         return j;
       };
       model::JobConfig a = written(NewJob(s, "a"));
       model::JobConfig b = written(NewJob(s, "b"));
       model::JobConfig c = written(NewJob(s, "c"));
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({c.ID, b.ID, a.ID}));
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, a.ID, "success", std::nullopt));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({a.ID, c.ID, b.ID}));
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, b.ID, true));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({b.ID, a.ID, c.ID}));
       ASSERT_OK(s.jobs->Update(kCtx, c));
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({c.ID, b.ID, a.ID}));
     }},
    {"JobCountCountsAllEnabledAndExactlyFailed",
     [](Stores& s) {
       EXPECT_EQ(Must(s.jobs->Count(kCtx)).total, 0);
       NewJob(s, "a", true, "failed");
       NewJob(s, "b", false, "failed");
       NewJob(s, "c", true, "Failed");
       NewJob(s, "d", false, "success");
       model::JobCounts n = Must(s.jobs->Count(kCtx));
       EXPECT_EQ(n.total, 4);
       EXPECT_EQ(n.enabled, 2);
       EXPECT_EQ(n.lastFailed, 2);
     }},
    {"JobLabelsHoldIDNameAndScheduleTypeOfKnownIDs",
     [](Stores& s) {
       model::JobConfig a = NewJob(s, "a", true, "success");
       model::JobConfig b = NewJob(s, "b");
       NewJob(s, "c");
       EXPECT_TRUE(Must(s.jobs->Labels(kCtx, {})).empty());
       auto labels = Must(s.jobs->Labels(kCtx, {b.ID, model::ObjectID::New(), a.ID}));
       std::sort(
           labels.begin(), labels.end(),
           [](const model::JobConfig& x, const model::JobConfig& y) { return x.Name < y.Name; });
       ASSERT_EQ(IDs(labels), Hex({a.ID, b.ID}));
       for (const model::JobConfig& l : labels) {
         SCOPED_TRACE(l.Name);
         EXPECT_EQ(l.ScheduleType, "interval");
         EXPECT_EQ(l.HandlerKey, "");
         EXPECT_FALSE(l.Enabled);
         EXPECT_EQ(l.ScheduleValue, "");
         EXPECT_EQ(l.DefaultParams, "");
         EXPECT_EQ(l.LastStatus, "");
         EXPECT_EQ(l.CreatedAt, absl::UnixEpoch());
       }
       EXPECT_EQ(labels[0].Name, "a");
     }},

    // Job executions.
    {"ExecutionCreateFillsIDAndAMissingCreationTime",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution given = NewExec(s, job, At(1));
       EXPECT_FALSE(given.ID.IsZero());
       EXPECT_EQ(given.CreatedAt, At(1));
       model::JobExecution e;
       e.JobConfigID = job;
       e.TriggerType = "manual";
       e.Status = "running";
       const absl::Time before = NowMs();
       ASSERT_OK(s.execs->Create(kCtx, e));
       ExpectStamped(e.CreatedAt, before);
       auto stored = Must(s.execs->GetByID(kCtx, e.ID));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->CreatedAt, e.CreatedAt);
       EXPECT_EQ(stored->StartedAt, std::nullopt);
       EXPECT_EQ(stored->FinishedAt, std::nullopt);
       EXPECT_EQ(stored->Status, "running");
       auto full = Must(s.execs->GetByID(kCtx, given.ID));
       ASSERT_TRUE(full.has_value());
       EXPECT_EQ(full->JobConfigID, job);
       EXPECT_EQ(full->TriggerType, "schedule");
       EXPECT_EQ(full->ParamsSnapshot, R"({"p":1})");
       EXPECT_EQ(full->StartedAt, At(1));
       EXPECT_EQ(full->FinishedAt, At(1) + absl::Milliseconds(5));
       EXPECT_EQ(full->DurationMs, 5);
       EXPECT_EQ(full->ErrorMessage, "none");
       EXPECT_EQ(full->LogText, "log");
       EXPECT_EQ(full->RunnerID, "runner-1");
       EXPECT_EQ(Must(s.execs->GetByID(kCtx, model::ObjectID::New())), std::nullopt);
     }},
    {"ExecutionUpdateResultWritesTheOutcomeOnly",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution e = NewExec(s, job, At(1), "running");
       model::JobExecution done = e;
       done.JobConfigID = model::ObjectID::New();
       done.TriggerType = "manual";
       done.ParamsSnapshot = "changed";
       done.CreatedAt = At(9);
       done.RunnerID = "other";
       done.Status = "failed";
       done.StartedAt = std::nullopt;
       done.FinishedAt = At(2);
       done.DurationMs = 1000;
       done.ResultSummary = "manual execution failed";
       done.ErrorMessage = "boom";
       done.LogText = "lines";
       done.LogFile = "x.log";
       ASSERT_OK(s.execs->UpdateResult(kCtx, done));
       auto stored = Must(s.execs->GetByID(kCtx, e.ID));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->Status, "failed");
       EXPECT_EQ(stored->StartedAt, std::nullopt);
       EXPECT_EQ(stored->FinishedAt, At(2));
       EXPECT_EQ(stored->DurationMs, 1000);
       EXPECT_EQ(stored->ResultSummary, "manual execution failed");
       EXPECT_EQ(stored->ErrorMessage, "boom");
       EXPECT_EQ(stored->LogText, "lines");
       EXPECT_EQ(stored->LogFile, "x.log");
       EXPECT_EQ(stored->JobConfigID, job);
       EXPECT_EQ(stored->TriggerType, "schedule");
       EXPECT_EQ(stored->ParamsSnapshot, R"({"p":1})");
       EXPECT_EQ(stored->CreatedAt, At(1));
       EXPECT_EQ(stored->RunnerID, "runner-1");
       model::JobExecution ghost = done;
       ghost.ID = model::ObjectID::New();
       EXPECT_OK(s.execs->UpdateResult(kCtx, ghost));
       EXPECT_EQ(Must(s.execs->ListSummaries(kCtx)).size(), 1u);
     }},
    {"ExecutionWritesOfACancelledRequestFail",
     [](Stores& s) {
       model::JobExecution e = NewExec(s, model::ObjectID::New(), At(1), "running");
       auto [cancelled, cancel] = Context::WithCancel(kCtx);
       cancel();
       model::JobExecution late = e;
       late.ID = model::ObjectID();
       EXPECT_ERROR_IS(s.execs->Create(cancelled, late), kCanceled);
       model::JobExecution done = e;
       done.Status = "success";
       EXPECT_ERROR_IS(s.execs->UpdateResult(cancelled, done), kCanceled);
       auto list = Must(s.execs->ListSummaries(kCtx));
       ASSERT_EQ(list.size(), 1u);
       EXPECT_EQ(list[0].Status, "running");
     }},
    {"ExecutionListsAreNewestCreatedFirst",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution mid = NewExec(s, job, At(2));
       model::JobExecution old = NewExec(s, job, At(1));
       model::JobExecution last = NewExec(s, job, At(3));
       const auto order = Hex({last.ID, mid.ID, old.ID});
       auto summaries = Must(s.execs->ListSummaries(kCtx));
       EXPECT_EQ(IDs(summaries), order);
       auto newest = Must(s.execs->Newest(kCtx, 2));
       EXPECT_EQ(IDs(newest), Hex({last.ID, mid.ID}));
       EXPECT_EQ(IDs(Must(s.execs->Newest(kCtx, 5))), order);
       for (const auto& list : {summaries, newest}) {
         for (const model::JobExecution& e : list) {
           // The short form keeps what lists show and leaves out the rest.
           EXPECT_EQ(e.JobConfigID, job);
           EXPECT_EQ(e.Status, "success");
           EXPECT_EQ(e.ResultSummary, "scheduled execution succeeded");
           EXPECT_EQ(e.DurationMs, 5);
           EXPECT_TRUE(e.StartedAt.has_value());
           EXPECT_TRUE(e.FinishedAt.has_value());
           EXPECT_EQ(e.ParamsSnapshot, "");
           EXPECT_EQ(e.LogText, "");
           EXPECT_EQ(e.ErrorMessage, "");
           EXPECT_EQ(e.RunnerID, "");
         }
       }
     }},
    {"ExecutionPagesGoNewestFirstWithTiesByID",
     [](Stores& s) {
       const model::ObjectID job_a = model::ObjectID::New(), job_b = model::ObjectID::New();
       // Created out of order; two share a millisecond and are ordered by id.
       model::JobExecution e3 = NewExec(s, job_a, At(3), "failed");
       model::JobExecution e1 = NewExec(s, job_b, At(1));
       model::JobExecution e5 = NewExec(s, job_a, At(5));
       model::JobExecution e4a = NewExec(s, job_b, At(4), "failed");
       model::JobExecution e4b = NewExec(s, job_a, At(4));
       model::JobExecution e2 = NewExec(s, job_a, At(2), "failed");
       const model::JobExecution& tie_first = e4a.ID > e4b.ID ? e4a : e4b;
       const model::JobExecution& tie_second = e4a.ID > e4b.ID ? e4b : e4a;
       const auto all = Hex({e5.ID, tie_first.ID, tie_second.ID, e3.ID, e2.ID, e1.ID});
       EXPECT_EQ(IDs(Must(s.execs->ListSummaries(kCtx))), all);

       // Walking the pages visits every record once, in order.
       model::ExecutionQuery q;
       q.limit = 2;
       std::vector<std::string> walked;
       for (int i = 0; i < 3; ++i) {
         model::ExecutionPage page = Must(s.execs->Page(kCtx, q));
         EXPECT_EQ(page.total, 6);
         ASSERT_EQ(page.items.size(), 2u);
         for (const auto& id : IDs(page.items)) walked.push_back(id);
         EXPECT_EQ(page.items[0].ParamsSnapshot, "");
         EXPECT_EQ(page.items[0].LogText, "");
         EXPECT_EQ(page.items[0].ErrorMessage, "");
         if (i < 2) {
           ASSERT_TRUE(page.next.has_value());
           EXPECT_EQ(*page.next, page.items[1].ID);
         } else {
           EXPECT_EQ(page.next, std::nullopt) << "a full last page has no next";
         }
         q.before = page.next;
       }
       EXPECT_EQ(walked, all);

       struct Case {
         const char* name;
         std::optional<model::ObjectID> job;
         std::string status;
         std::optional<model::ObjectID> before;
         int64_t limit;
         std::vector<std::string> items;
         int64_t total;
         std::optional<model::ObjectID> next;
       };
       const Case cases[] = {
           {"whole history in one page", {}, "", {}, 50, all, 6, {}},
           {"one job", job_a, "", {}, 2, Hex({e5.ID, e4b.ID}), 4, e4b.ID},
           {"one status", {}, "failed", {}, 10, Hex({e4a.ID, e3.ID, e2.ID}), 3, {}},
           {"job and status", job_a, "failed", {}, 1, Hex({e3.ID}), 2, e3.ID},
           {"after a record of another job",
            job_a,
            "",
            e4a.ID,
            10,
            e4a.ID > e4b.ID ? Hex({e4b.ID, e3.ID, e2.ID}) : Hex({e3.ID, e2.ID}),
            4,
            {}},
           {"after the first of a tie",
            {},
            "",
            tie_first.ID,
            2,
            Hex({tie_second.ID, e3.ID}),
            6,
            e3.ID},
           {"after the last record", {}, "", e1.ID, 5, {}, 6, {}},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(c.name);
         model::ExecutionQuery query;
         query.jobID = c.job;
         query.status = c.status;
         query.before = c.before;
         query.limit = c.limit;
         model::ExecutionPage page = Must(s.execs->Page(kCtx, query));
         EXPECT_EQ(IDs(page.items), c.items);
         EXPECT_EQ(page.total, c.total);
         EXPECT_EQ(page.next, c.next);
       }

       model::ExecutionQuery unknown;
       unknown.before = model::ObjectID::New();
       EXPECT_ERROR_IS(s.execs->Page(kCtx, unknown), model::kUnknownExecution);
     }},
    {"ExecutionDashboardFigures",
     [](Stores& s) {
       EXPECT_EQ(Must(s.execs->NewestStart(kCtx)), std::nullopt);
       EXPECT_EQ(Must(s.execs->CountCreatedAfter(kCtx, At(0), "")), 0);
       const model::ObjectID job = model::ObjectID::New();
       NewExec(s, job, At(1), "failed");
       NewExec(s, job, At(2), "success");
       model::JobExecution started = NewExec(s, job, At(3), "failed");
       started.StartedAt = At(3) + absl::Milliseconds(7);
       ASSERT_OK(s.execs->UpdateResult(kCtx, started));
       model::JobExecution running = NewExec(s, job, At(4), "running");
       running.StartedAt = std::nullopt;
       ASSERT_OK(s.execs->UpdateResult(kCtx, running));
       EXPECT_EQ(Must(s.execs->NewestStart(kCtx)), At(3) + absl::Milliseconds(7))
           << "the newest record that has a start";
       struct Case {
         absl::Time after;
         std::string status;
         int64_t n;
       };
       const Case cases[] = {
           {At(0), "", 4},       {At(1), "", 3},       {At(1) - absl::Milliseconds(1), "", 4},
           {At(0), "failed", 2}, {At(2), "failed", 1}, {At(4), "", 0},
           {At(0), "Failed", 0},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(absl::StrCat(absl::FormatTime(c.after), " ", c.status));
         EXPECT_EQ(Must(s.execs->CountCreatedAfter(kCtx, c.after, c.status)), c.n);
       }
     }},

    // The scheduling service's, the job-file sync's and the live reload's views of the jobs.
    {"JobListEnabledHasOnlyTheEnabledMostRecentlyUpdatedFirst",
     [](Stores& s) {
       model::JobConfig a = NewJob(s, "a", true);
       PassMillisecond();
       NewJob(s, "off");
       PassMillisecond();
       model::JobConfig b = NewJob(s, "b", true);
       EXPECT_EQ(IDs(Must(s.scheduled->ListEnabled(kCtx))), Hex({b.ID, a.ID}));
     }},
    {"JobUpdateNextRunAtWritesOrClearsTheTime",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       PassMillisecond();
       const absl::Time before = NowMs();
       ASSERT_OK(s.scheduled->UpdateNextRunAt(kCtx, job.ID, At(5)));
       model::JobConfig read = GetJob(s, job.ID);
       EXPECT_EQ(read.NextRunAt, At(5));
       ExpectStamped(read.UpdatedAt, before);
       ASSERT_OK(s.scheduled->UpdateNextRunAt(kCtx, job.ID, std::nullopt));
       EXPECT_EQ(GetJob(s, job.ID).NextRunAt, std::nullopt);
       EXPECT_OK(s.scheduled->UpdateNextRunAt(kCtx, model::ObjectID::New(), At(1)));
     }},
    {"JobUpsertByHandlerKeyCreatesDisabledIdleOrRewritesTheDefinition",
     [](Stores& s) {
       model::JobConfig file;
       file.Name = "from file";
       file.HandlerKey = "synced";
       file.Enabled = true;
       file.ScheduleType = "cron";
       file.ScheduleValue = "* * * * *";
       file.DefaultParams = "{}";
       file.LastStatus = "failed";
       const absl::Time before = NowMs();
       ASSERT_OK(s.upserter->UpsertByHandlerKey(kCtx, file));
       auto all = Must(s.jobs->List(kCtx));
       ASSERT_EQ(all.size(), 1u);
       const model::JobConfig created = all[0];
       EXPECT_EQ(created.Name, "from file");
       EXPECT_FALSE(created.Enabled) << "a synced job starts disabled";
       EXPECT_EQ(created.LastStatus, "idle");
       EXPECT_EQ(created.ScheduleValue, "* * * * *");
       ExpectStamped(created.CreatedAt, before);
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, created.ID, true));
       file.Name = "renamed";
       file.ScheduleType = "interval";
       file.ScheduleValue = "5m";
       file.Enabled = false;
       PassMillisecond();
       ASSERT_OK(s.upserter->UpsertByHandlerKey(kCtx, file));
       model::JobConfig read = GetJob(s, created.ID);
       EXPECT_EQ(read.Name, "renamed");
       EXPECT_EQ(read.ScheduleValue, "5m");
       EXPECT_TRUE(read.Enabled) << "the sync keeps what the console set";
       EXPECT_EQ(read.LastStatus, "idle");
       EXPECT_EQ(read.CreatedAt, created.CreatedAt);
       EXPECT_GT(read.UpdatedAt, created.UpdatedAt);
       EXPECT_EQ(Must(s.jobs->List(kCtx)).size(), 1u);
     }},
    {"JobChangesAreTheWritesSinceOldestFirstAndAllIDs",
     [](Stores& s) {
       model::JobConfig a = NewJob(s, "a");
       PassMillisecond();
       model::JobConfig b = NewJob(s, "b", true);
       PassMillisecond();
       const absl::Time since = NowMs();
       model::JobConfig c = NewJob(s, "c");
       PassMillisecond();
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, a.ID, true));
       auto batch = Must(s.changes->ChangedSince(kCtx, since));
       EXPECT_EQ(IDs(batch.jobs), Hex({c.ID, a.ID}));
       EXPECT_TRUE(batch.unreadable.empty());
       auto ids = Must(s.changes->AllIDs(kCtx));
       std::vector<std::string> all;
       for (const model::ObjectID& id : ids) all.push_back(id.Hex());
       std::sort(all.begin(), all.end());
       std::vector<std::string> want = Hex({a.ID, b.ID, c.ID});
       std::sort(want.begin(), want.end());
       EXPECT_EQ(all, want);
     }},

    {"UnreadableJobsAreNamedBesideTheRestAndCounted",
     [](Stores& s) {
       const absl::Time since = NowMs();
       model::JobConfig a = NewJob(s, "a");
       const model::ObjectID broken = model::ObjectID::New();
       s.storeUnreadableJob(broken);
       auto batch = Must(s.changes->ChangedSince(kCtx, since));
       EXPECT_EQ(IDs(batch.jobs), Hex({a.ID}));
       ASSERT_EQ(batch.unreadable.size(), 1u);
       EXPECT_EQ(batch.unreadable[0].id, broken.Hex());
       EXPECT_FALSE(batch.unreadable[0].error.ok());
       auto ids = Must(s.changes->AllIDs(kCtx));
       EXPECT_EQ(std::count(ids.begin(), ids.end(), broken), 1) << "the ids of all documents";
     }},

    // The claims of due runs.
    {"RunClaimIsWonOnceAndReadsBack",
     [](Stores& s) {
       model::RunClaim c;
       c.JobConfigID = model::ObjectID::New();
       c.DueAt = At(3);
       c.RunnerID = "w1@1";
       c.ExecutionID = model::ObjectID::New();
       c.ClaimedAt = At(4);
       EXPECT_EQ(Must(s.claims->Get(kCtx, c.JobConfigID, c.DueAt)), std::nullopt);
       EXPECT_TRUE(Must(s.claims->Claim(kCtx, c)));
       model::RunClaim rival = c;
       rival.RunnerID = "w2@1";
       rival.ExecutionID = model::ObjectID::New();
       EXPECT_FALSE(Must(s.claims->Claim(kCtx, rival)));
       auto stored = Must(s.claims->Get(kCtx, c.JobConfigID, c.DueAt));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->RunnerID, "w1@1");
       EXPECT_EQ(stored->ExecutionID, c.ExecutionID);
       EXPECT_EQ(stored->DueAt, At(3));
       EXPECT_EQ(stored->ClaimedAt, At(4));
       model::RunClaim next = rival;
       next.DueAt = At(3) + absl::Milliseconds(1);
       EXPECT_TRUE(Must(s.claims->Claim(kCtx, next))) << "another due time is another run";
       EXPECT_EQ(Must(s.claims->Get(kCtx, c.JobConfigID, At(9))), std::nullopt);
     }},
    {"ExecutionCreateWithAStoredIDCountsAsInserted",
     [](Stores& s) {
       model::JobExecution e = NewExec(s, model::ObjectID::New(), At(1), "running");
       model::JobExecution again = e;
       again.Status = "other";
       ASSERT_OK(s.execs->Create(kCtx, again));
       EXPECT_EQ(again.ID, e.ID);
       auto list = Must(s.execs->ListSummaries(kCtx));
       ASSERT_EQ(list.size(), 1u);
       EXPECT_EQ(list[0].Status, "running");
     }},

    // The admin profile.
    {"ProfileGetCreatesTheDefaultOnce",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       EXPECT_FALSE(p.ID.IsZero());
       EXPECT_EQ(p.Account, "admin");
       EXPECT_EQ(p.Nickname, "调度管理员");
       EXPECT_EQ(p.Avatar, "");
       EXPECT_EQ(p.Remark, "default admin profile");
       ExpectStamped(p.CreatedAt, before);
       EXPECT_EQ(p.UpdatedAt, p.CreatedAt);
       EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, p.PasswordHash).match);
       model::AdminProfile again = Must(s.profile->Get(kCtx));
       EXPECT_EQ(again.ID, p.ID);
       EXPECT_EQ(again.UpdatedAt, p.UpdatedAt);
     }},
    {"ProfileAuthenticateRefusesAllButTheExactAccountAndPassword",
     [](Stores& s) {
       struct Case {
         const char* account;
         const char* password;
         bool ok;
       };
       const Case cases[] = {
           {"admin", kDefaultPassword, true},
           {"Admin", kDefaultPassword, false},
           {"admin", "wrong", false},
           {"other", kDefaultPassword, false},
           {"admin", "", false},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(absl::StrCat(c.account, "/", c.password));
         auto got = s.profile->Authenticate(kCtx, c.account, c.password);
         if (c.ok) {
           ASSERT_OK(got);
           EXPECT_EQ(got->Account, "admin");
         } else {
           EXPECT_ERROR_IS(got, mongo::kErrInvalidPassword);
         }
       }
     }},
    {"ProfileChangePasswordNeedsTheOldOne",
     [](Stores& s) {
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       EXPECT_ERROR_IS(s.profile->ChangePassword(kCtx, "wrong", "new-pw"),
                       mongo::kErrInvalidPassword);
       EXPECT_OK(s.profile->Authenticate(kCtx, "admin", kDefaultPassword));
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.profile->ChangePassword(kCtx, kDefaultPassword, "new-pw"));
       EXPECT_ERROR_IS(s.profile->Authenticate(kCtx, "admin", kDefaultPassword),
                       mongo::kErrInvalidPassword);
       model::AdminProfile changed = Must(s.profile->Authenticate(kCtx, "admin", "new-pw"));
       EXPECT_EQ(changed.ID, p.ID);
       ExpectStamped(changed.UpdatedAt, start);
       EXPECT_EQ(changed.CreatedAt, p.CreatedAt);
     }},
    {"ProfileUpsertStampsAndFillsWhatTheRecordLacks",
     [](Stores& s) {
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       PassMillisecond();
       model::AdminProfile edit = p;
       edit.Account = "root";
       edit.Nickname = "Root";
       edit.Avatar = "a.png";
       edit.Remark = "";
       const absl::Time start = NowMs();
       ASSERT_OK(s.profile->Upsert(kCtx, edit));
       ExpectStamped(edit.UpdatedAt, start);
       EXPECT_EQ(edit.CreatedAt, p.CreatedAt);
       model::AdminProfile read = Must(s.profile->Get(kCtx));
       EXPECT_EQ(read.ID, p.ID);
       EXPECT_EQ(read.Account, "root");
       EXPECT_EQ(read.Nickname, "Root");
       EXPECT_EQ(read.Avatar, "a.png");
       EXPECT_EQ(read.Remark, "");
       EXPECT_EQ(read.UpdatedAt, edit.UpdatedAt);

       // A record without id, hash or creation time takes the current profile's id and hash,
       // and now as its creation time.
       PassMillisecond();
       model::AdminProfile bare;
       bare.Account = "bare";
       const absl::Time bare_start = NowMs();
       ASSERT_OK(s.profile->Upsert(kCtx, bare));
       EXPECT_EQ(bare.ID, p.ID);
       EXPECT_EQ(bare.PasswordHash, p.PasswordHash);
       ExpectStamped(bare.CreatedAt, bare_start);
       EXPECT_EQ(bare.UpdatedAt, bare.CreatedAt);
       EXPECT_EQ(Must(s.profile->Authenticate(kCtx, "bare", kDefaultPassword)).ID, p.ID);
     }},

    // Admin users.
    {"UserListCreatesTheDefaultUserOnAnEmptyStore",
     [](Stores& s) {
       const absl::Time before = NowMs();
       auto list = Must(s.users->List(kCtx));
       ASSERT_EQ(list.size(), 1u);
       const model::AdminUser& u = list[0];
       EXPECT_FALSE(u.ID.IsZero());
       EXPECT_EQ(u.Account, "admin");
       EXPECT_EQ(u.Nickname, "调度管理员");
       EXPECT_EQ(u.Status, "active");
       EXPECT_EQ(u.Role, "super_admin");
       EXPECT_EQ(u.Remark, "default admin user");
       ExpectStamped(u.CreatedAt, before);
       EXPECT_EQ(u.UpdatedAt, u.CreatedAt);
       EXPECT_EQ(Must(s.users->Authenticate(kCtx, "admin", kDefaultPassword)).ID, u.ID);
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({u.ID}));
       EXPECT_EQ(GetUser(s, u.ID).Account, "admin");
     }},
    {"UserCreateFillsDefaultsAndAcceptsATakenAccount",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::AdminUser plain = NewUser(s, "ops", "pw");
       EXPECT_FALSE(plain.ID.IsZero());
       EXPECT_EQ(plain.Status, "active");
       EXPECT_EQ(plain.Role, "super_admin");
       ExpectStamped(plain.CreatedAt, before);
       EXPECT_EQ(plain.UpdatedAt, plain.CreatedAt);
       model::AdminUser given;
       given.Account = "ops";
       given.Status = "paused";
       given.Role = "viewer";
       given.CreatedAt = given.UpdatedAt = At(1);
       ASSERT_OK(s.users->Create(kCtx, given)) << "account names are not unique";
       EXPECT_NE(given.ID, plain.ID);
       EXPECT_NE(given.CreatedAt, At(1));
       model::AdminUser stored = GetUser(s, given.ID);
       EXPECT_EQ(stored.Status, "paused");
       EXPECT_EQ(stored.Role, "viewer");
       EXPECT_EQ(stored.CreatedAt, given.CreatedAt);
       EXPECT_EQ(Must(s.users->List(kCtx)).size(), 2u);
       EXPECT_EQ(Must(s.users->GetByID(kCtx, model::ObjectID::New())), std::nullopt);
     }},
    {"UserUpdateWritesItsFieldsAsGiven",
     [](Stores& s) {
       model::AdminUser u = NewUser(s, "ops", "pw");
       PassMillisecond();
       model::AdminUser edit = u;
       edit.Account = "ops2";
       edit.Nickname = "";
       edit.Status = "";
       edit.Role = "";
       edit.Remark = "r2";
       edit.PasswordHash = auth::LegacySHA256Hex("ignored");
       edit.CreatedAt = At(1);
       const absl::Time start = NowMs();
       ASSERT_OK(s.users->Update(kCtx, edit));
       ExpectStamped(edit.UpdatedAt, start);
       model::AdminUser stored = GetUser(s, u.ID);
       EXPECT_EQ(stored.Account, "ops2");
       EXPECT_EQ(stored.Nickname, "");
       EXPECT_EQ(stored.Status, "") << "no default on update";
       EXPECT_EQ(stored.Role, "");
       EXPECT_EQ(stored.Remark, "r2");
       EXPECT_EQ(stored.UpdatedAt, edit.UpdatedAt);
       EXPECT_EQ(stored.CreatedAt, u.CreatedAt);
       EXPECT_EQ(stored.PasswordHash, u.PasswordHash);
       model::AdminUser ghost = edit;
       ghost.ID = model::ObjectID::New();
       EXPECT_OK(s.users->Update(kCtx, ghost));
       EXPECT_OK(s.users->ChangePassword(kCtx, ghost.ID, "x"));
       EXPECT_EQ(Must(s.users->List(kCtx)).size(), 1u);
     }},
    {"UserChangePasswordReplacesItAndStampsTheUpdate",
     [](Stores& s) {
       model::AdminUser u = NewUser(s, "ops", "old-pw");
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.users->ChangePassword(kCtx, u.ID, "new-pw"));
       EXPECT_ERROR_IS(s.users->Authenticate(kCtx, "ops", "old-pw"), mongo::kErrInvalidPassword);
       model::AdminUser after = Must(s.users->Authenticate(kCtx, "ops", "new-pw"));
       EXPECT_EQ(after.ID, u.ID);
       ExpectStamped(after.UpdatedAt, start);
       EXPECT_EQ(after.CreatedAt, u.CreatedAt);
     }},
    {"UserAuthenticateRefusesDisabledUnknownAndWrong",
     [](Stores& s) {
       NewUser(s, "on", "pw");
       NewUser(s, "off", "pw", "disabled");
       NewUser(s, "capital", "pw", "Disabled");
       model::AdminUser blank = NewUser(s, "blank", "pw");
       blank.Status = "";
       ASSERT_OK(s.users->Update(kCtx, blank));
       struct Case {
         const char* account;
         const char* password;
         bool ok;
       };
       const Case cases[] = {
           {"on", "pw", true},      {"capital", "pw", true}, {"blank", "pw", true},
           {"off", "pw", false},    {"on", "wrong", false},  {"On", "pw", false},
           {"nobody", "pw", false},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(absl::StrCat(c.account, "/", c.password));
         auto got = s.users->Authenticate(kCtx, c.account, c.password);
         if (c.ok) {
           ASSERT_OK(got);
           EXPECT_EQ(got->Account, c.account);
         } else {
           EXPECT_ERROR_IS(got, mongo::kErrInvalidPassword);
         }
       }
     }},
    {"UserListIsMostRecentlyWrittenFirst",
     [](Stores& s) {
       auto written = [&](const model::AdminUser& u) {
         PassMillisecond();
         return u;
       };
       model::AdminUser a = written(NewUser(s, "a", "pw"));
       model::AdminUser b = written(NewUser(s, "b", "pw"));
       model::AdminUser c = written(NewUser(s, "c", "pw"));
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({c.ID, b.ID, a.ID}));
       ASSERT_OK(s.users->Update(kCtx, a));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({a.ID, c.ID, b.ID}));
       ASSERT_OK(s.users->ChangePassword(kCtx, b.ID, "pw2"));
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({b.ID, a.ID, c.ID}));
     }},

    // System configs.
    {"SystemConfigCreateStampsAndAppliesNoDefaults",
     [](Stores& s) {
       EXPECT_TRUE(Must(s.configs->List(kCtx)).empty()) << "nothing is seeded";
       model::SystemConfig c;
       c.CreatedAt = c.UpdatedAt = At(1);
       const absl::Time before = NowMs();
       ASSERT_OK(s.configs->Create(kCtx, c));
       EXPECT_FALSE(c.ID.IsZero());
       ExpectStamped(c.CreatedAt, before);
       EXPECT_EQ(c.UpdatedAt, c.CreatedAt);
       model::SystemConfig stored = GetConfig(s, c.ID);
       EXPECT_EQ(stored.Key, "");
       EXPECT_EQ(stored.ValueType, "");
       EXPECT_FALSE(stored.Enabled);
       EXPECT_EQ(stored.CreatedAt, c.CreatedAt);
       EXPECT_EQ(Must(s.configs->GetByID(kCtx, model::ObjectID::New())), std::nullopt);
     }},
    {"SystemConfigUpdateKeepsTheCreationTime",
     [](Stores& s) {
       model::SystemConfig c = NewConfig(s, "k");
       PassMillisecond();
       model::SystemConfig edit = c;
       edit.Key = "k2";
       edit.Title = "t2";
       edit.Value = "";
       edit.ValueType = "int";
       edit.Description = "d2";
       edit.Enabled = false;
       edit.CreatedAt = absl::UnixEpoch();
       const absl::Time start = NowMs();
       ASSERT_OK(s.configs->Update(kCtx, edit));
       ExpectStamped(edit.UpdatedAt, start);
       model::SystemConfig stored = GetConfig(s, c.ID);
       EXPECT_EQ(stored.Key, "k2");
       EXPECT_EQ(stored.Title, "t2");
       EXPECT_EQ(stored.Value, "");
       EXPECT_EQ(stored.ValueType, "int");
       EXPECT_EQ(stored.Description, "d2");
       EXPECT_FALSE(stored.Enabled);
       EXPECT_EQ(stored.UpdatedAt, edit.UpdatedAt);
       EXPECT_EQ(stored.CreatedAt, c.CreatedAt);
       model::SystemConfig ghost = edit;
       ghost.ID = model::ObjectID::New();
       EXPECT_OK(s.configs->Update(kCtx, ghost));
       EXPECT_OK(s.configs->ToggleEnabled(kCtx, ghost.ID, true));
       EXPECT_EQ(Must(s.configs->List(kCtx)).size(), 1u);
     }},
    {"SystemConfigToggleStampsEvenWhenUnchanged",
     [](Stores& s) {
       model::SystemConfig c = NewConfig(s, "k");
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.configs->ToggleEnabled(kCtx, c.ID, true));
       model::SystemConfig same = GetConfig(s, c.ID);
       EXPECT_TRUE(same.Enabled);
       ExpectStamped(same.UpdatedAt, start);
       EXPECT_EQ(same.CreatedAt, c.CreatedAt);
       ASSERT_OK(s.configs->ToggleEnabled(kCtx, c.ID, false));
       EXPECT_FALSE(GetConfig(s, c.ID).Enabled);
     }},
    {"SystemConfigListIsMostRecentlyWrittenFirst",
     [](Stores& s) {
       auto written = [&](const model::SystemConfig& c) {
         PassMillisecond();
         return c;
       };
       model::SystemConfig a = written(NewConfig(s, "a"));
       model::SystemConfig b = written(NewConfig(s, "b"));
       model::SystemConfig c = written(NewConfig(s, "c"));
       EXPECT_EQ(IDs(Must(s.configs->List(kCtx))), Hex({c.ID, b.ID, a.ID}));
       ASSERT_OK(s.configs->ToggleEnabled(kCtx, a.ID, true));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.configs->List(kCtx))), Hex({a.ID, c.ID, b.ID}));
       ASSERT_OK(s.configs->Update(kCtx, b));
       EXPECT_EQ(IDs(Must(s.configs->List(kCtx))), Hex({b.ID, a.ID, c.ID}));
     }},

    // The global config.
    {"GlobalGetCreatesTheKeysDefaultOnce",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::GlobalConfig c = Must(s.global->Get(kCtx, "other"));
       EXPECT_FALSE(c.ID.IsZero());
       EXPECT_EQ(c.Key, "other");
       EXPECT_EQ(c.Config, "{}");
       EXPECT_EQ(c.UpdatedBy, "");
       ExpectStamped(c.UpdatedAt, before);
       model::GlobalConfig again = Must(s.global->Get(kCtx, "other"));
       EXPECT_EQ(again.ID, c.ID);
       EXPECT_EQ(again.Config, c.Config);
       EXPECT_EQ(again.UpdatedAt, c.UpdatedAt);
     }},
    {"GlobalGetOfTheSchedulerKeyCreatesItsOwnDefault",
     [](Stores& s) {
       model::GlobalConfig c = Must(s.global->Get(kCtx, "scheduler"));
       EXPECT_EQ(c.Config, mongo::DefaultConfigForKey("scheduler"));
       EXPECT_EQ(Must(s.global->Get(kCtx, "scheduler")).ID, c.ID);
     }},
    {"GlobalUpsertWritesByKeyWithDefaults",
     [](Stores& s) {
       model::GlobalConfig blank;
       blank.Config = "[1]";
       const absl::Time before = NowMs();
       ASSERT_OK(s.global->Upsert(kCtx, blank));
       EXPECT_EQ(blank.Key, "scheduler");
       EXPECT_EQ(blank.UpdatedBy, "system");
       EXPECT_TRUE(blank.ID.IsZero()) << "the record's id is neither used nor filled in";
       ExpectStamped(blank.UpdatedAt, before);
       model::GlobalConfig read = Must(s.global->Get(kCtx, "scheduler"));
       EXPECT_FALSE(read.ID.IsZero());
       EXPECT_EQ(read.Config, "[1]");
       EXPECT_EQ(read.UpdatedBy, "system");
       EXPECT_EQ(read.UpdatedAt, blank.UpdatedAt);

       // A write of a key that has a record keeps that record's id.
       model::GlobalConfig other = Must(s.global->Get(kCtx, "other"));
       model::GlobalConfig write;
       write.ID = model::ObjectID::New();
       write.Key = "other";
       write.Config = "{\"x\":1}";
       write.UpdatedBy = "admin";
       ASSERT_OK(s.global->Upsert(kCtx, write));
       model::GlobalConfig after = Must(s.global->Get(kCtx, "other"));
       EXPECT_EQ(after.ID, other.ID);
       EXPECT_EQ(after.Config, "{\"x\":1}");
       EXPECT_EQ(after.UpdatedBy, "admin");
     }},
};

class StoreContractTest : public ::testing::TestWithParam<std::tuple<Backend, Behaviour>> {};

TEST_P(StoreContractTest, Holds) {
  const auto& [backend, behaviour] = GetParam();
  Stores stores = backend.make();
  behaviour.check(stores);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends),
                                            ::testing::ValuesIn(kBehaviours)),
                         [](const ::testing::TestParamInfo<StoreContractTest::ParamType>& info) {
                           return absl::StrCat(std::get<0>(info.param).name, "_",
                                               std::get<1>(info.param).name);
                         });

}  // namespace
}  // namespace sc::store
