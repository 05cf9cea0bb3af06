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
#include "internal/store/mongo/audit_store.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/global_config_store.h"
#include "internal/store/mongo/indexes.h"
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

// Both backends are built with this password, for the profile store and the user store alike, so a
// behaviour can sign in as the seeded "admin" without knowing which backend it runs on. It stops
// working within a case as soon as that case changes the password.
constexpr char kDefaultPassword[] = "contract-pw";

// One backend's stores, behind their consumers' interfaces; the job configurations' four are
// views of one store.
struct Stores {
  // Members are destroyed in reverse order of declaration, so this has to stay the first one. The
  // type is erased because only the lifetime matters here: a shared_ptr<void> still runs the
  // deleter of what it was made from. The fakes leave it null.
  std::shared_ptr<void> keep_alive;  // the connection the MongoDB stores use; destroyed last
  bool fake = false;
  std::shared_ptr<JobConfigLister> jobs;
  std::shared_ptr<JobConfigStore> scheduled;
  std::shared_ptr<JobConfigUpserter> upserter;
  // For MongoDB this is a separate object over the same database, not the store behind the three
  // fields above, so a write made through those is seen here only once it is in the database. The
  // fakes use the one job store for all four.
  std::shared_ptr<JobConfigChanges> changes;
  std::shared_ptr<JobExecutionLister> execs;
  std::shared_ptr<RunClaims> claims;
  std::shared_ptr<AdminProfileStore> profile;
  std::shared_ptr<AdminUserStore> users;
  std::shared_ptr<SystemConfigStore> configs;
  std::shared_ptr<GlobalConfigStore> global;
  // The audit trail, and a second writer of the same trail (another process's, for MongoDB).
  std::shared_ptr<AuditTrail> audit;
  // The fakes set this to the very object behind audit; the MongoDB stores give it a connection of
  // its own to the same database. A case may therefore expect the two to show the same entries,
  // but not that they are different objects.
  std::shared_ptr<AuditTrail> audit_elsewhere;
  // Edits the account of the entry `seq` behind the store's back, or removes the entry.
  std::function<void(int64_t seq)> tamper_audit;
  std::function<void(int64_t seq)> remove_audit;
  // Stores a job document with `id` that cannot be decoded, written now.
  std::function<void(const model::ObjectID& id)> store_unreadable_job;
};

// Each call builds new, empty stores, so no state passes from one test to the next. The stores of
// one call share one call log, which lives as long as any of them does.
Stores FakeStores() {
  auto log = std::make_shared<fakes::CallLog>();
  Stores s;
  s.fake = true;
  // One object is put behind four interface pointers. Four separate fakes would compile too, but
  // then a job created through s.jobs would be missing from what s.scheduled, s.upserter and
  // s.changes read.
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
  auto audit = std::make_shared<fakes::FakeAuditStore>(log);
  s.audit = s.audit_elsewhere = audit;
  // Returns an iterator into the fake's own entries, matched by seq and not by position, since
  // pruning and removal make the two differ. The lambda holds the store by shared pointer, so the
  // hooks below stay valid however long they are kept.
  auto find = [audit](int64_t seq) {
    return std::find_if(audit->entries.begin(), audit->entries.end(),
                        [&](const model::AuditEntry& e) { return e.seq == seq; });
  };
  // The iterator is used without a check, so `seq` has to be that of a stored entry. Only the
  // account changes; the hash stays as it was written, and that mismatch is what Verify has to
  // report.
  s.tamper_audit = [find](int64_t seq) { find(seq)->account = "mallory"; };
  // Erasing leaves the neighbours' seq and prev_hash as they are, so the trail keeps a gap where
  // the entry was.
  s.remove_audit = [audit, find](int64_t seq) { audit->entries.erase(find(seq)); };
  // The fake holds decoded records and has no document to spoil, so the hook adds the finished
  // report instead: the id in hex and the decoding error, the form in which ChangedSince hands it
  // out. The store's lock is held during the change because the list is edited from outside the
  // store's own methods.
  s.store_unreadable_job = [jobs](const model::ObjectID& id) {
    auto lock = jobs->Lock();
    jobs->unreadable.push_back({id.Hex(), Error::New("decode job config: name: not a string")});
  };
  return s;
}

// Over a meta database of its own, empty at the start.
Stores MongoStores() {
  // Shared and not local, because the stores made below work over its connection after this
  // function has returned. The hooks capture it by value for the same reason.
  auto dbs = std::make_shared<mongo::Databases>(
      testutil::MustConnect(testutil::ServiceConfig("contract")));
  // A reference into *dbs, good only as long as dbs is held. It must not be captured by the hooks,
  // which go through their own copy of dbs.
  const mongo::Database& meta = dbs->meta_db;
  Stores s;
  s.keep_alive = dbs;
  // One store object serves the three interfaces assigned next; the change reader is made
  // separately from the same database.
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
  // The unique seq is what keeps two writers from forking the trail.
  std::vector<mongo::IndexSpec> audit_indexes;
  // Only the audit_log entries of the index list are built, so the other collections run here
  // without the indexes listed for them. A behaviour that comes to depend on one of those has to
  // widen this filter.
  for (const mongo::IndexSpec& spec : mongo::MetaIndexes()) {
    if (spec.collection == "audit_log") audit_indexes.push_back(spec);
  }
  // The sink drops every line, so building the indexes adds nothing to the test output.
  log::Logger quiet([](std::string_view) {});
  // This has to come before the first Append. Two writers that read the same newest entry would
  // both try the following seq, and the index is what makes one of them fail instead of storing a
  // second entry with that number.
  mongo::EnsureIndexes(Context(), meta, audit_indexes, quiet);
  s.audit = mongo::NewAuditStore(meta);
  // A second connection with its own client stands for the other process. Using dbs again would
  // send both trails through one client, and the case with concurrent writers would show less.
  auto elsewhere = std::make_shared<mongo::Databases>(
      testutil::MustConnect(testutil::ServiceConfig("contract")));
  // Keeps the second connection's client but takes the first one's database name. Without this
  // line the two audit stores would not share one audit_log, and their chains would never meet.
  elsewhere->meta_db = mongo::Database(elsewhere->meta_db.client(), meta.name());
  s.audit_elsewhere = mongo::NewAuditStore(elsewhere->meta_db);
  // Replaces the value set at the top of the function, so that both connections are held. With dbs
  // alone, the second connection would be released when `elsewhere` goes out of scope on return,
  // while audit_elsewhere still works over it.
  s.keep_alive =
      std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(dbs, elsewhere);
  // Builds a new filter on each call and hands over its ownership. The hooks dereference the
  // returned pointer inside the call expression, where the temporary lives until the whole
  // expression is done.
  auto by_seq = [](int64_t seq) {
    mongo::BsonPtr filter = mongo::NewDoc();
    BSON_APPEND_INT64(filter.get(), "seq", seq);
    return filter;
  };
  // Sets the account and leaves the stored hash alone, as the fake's hook does. An ASSERT can be
  // used because the lambda returns nothing; when it fails it leaves only the lambda, and the
  // calling case goes on.
  s.tamper_audit = [dbs, by_seq](int64_t seq) {
    mongo::BsonPtr update = mongo::NewDoc();
    // `set` writes into the buffer of `update`. Between begin and end only `set` may be appended
    // to, and the end call is needed before `update` is a complete document that can be sent.
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    mongo::AppendString(&set, "account", "mallory");
    bson_append_document_end(update.get(), &set);
    auto done = dbs->meta_db.collection("audit_log").UpdateOne(Context(), *by_seq(seq), *update);
    ASSERT_OK(done);
    ASSERT_EQ(done->matched, 1);
  };
  // The count is checked so that a seq with no entry fails here, at its cause, and not later as a
  // surprising answer from Verify.
  s.remove_audit = [dbs, by_seq](int64_t seq) {
    auto done = dbs->meta_db.collection("audit_log").DeleteMany(Context(), *by_seq(seq));
    ASSERT_OK(done);
    ASSERT_EQ(*done, 1);
  };
  // Only the name is unfit for decoding. The id is a real one, so AllIDs can still list the
  // document, and updatedAt is the current time in whole milliseconds, so the document falls
  // inside a ChangedSince window opened just before.
  s.store_unreadable_job = [dbs](const model::ObjectID& id) {
    mongo::BsonPtr doc = mongo::NewDoc();
    mongo::AppendIDFilter(doc.get(), id);
    BSON_APPEND_INT32(doc.get(), "name", 5);  // not a string
    mongo::AppendString(doc.get(), "handlerKey", "handler-unreadable");
    mongo::AppendTime(doc.get(), "updatedAt", timeutil::TruncateToMillis(absl::Now()));
    ASSERT_OK(dbs->meta_db.collection("job_configs").InsertOne(Context(), *doc.get()));
  };
  return s;
}

// Holds a function and not finished stores. The values are copied into the test parameters when
// the tests are registered, and a connection should be opened only when a test that needs it runs.
struct Backend {
  // Becomes the first part of each test's name, as in "Fake_JobListIsMostRecentlyWrittenFirst", so
  // it can hold only letters, digits and underscores.
  const char* name;
  Stores (*make)();
};

// A backend added here is run against the whole table of behaviours with no other change, provided
// its function returns empty stores with every hook of Stores set.
const Backend kBackends[] = {{"Fake", FakeStores}, {"Mongo", MongoStores}};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Backend. Without it a parameter is printed as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// ---- helpers of the cases ----

absl::Time NowMs() { return timeutil::TruncateToMillis(absl::Now()); }

// Returns once the clock has left its current millisecond, so that every time a store stamps
// after this call is later than every time it stamped before.
void PassMillisecond() {
  // Both sides are cut to whole milliseconds. Called at 10.1239 s, `now` is 10.123 s and the loop
  // ends once the clock reads 10.124 s or later. If the clock is set back meanwhile, the loop
  // waits until it has passed `now` again.
  const absl::Time now = NowMs();
  while (NowMs() <= now) std::this_thread::yield();
}

// `t` is a time a store took during a call that began at `before` (whole milliseconds).
void ExpectStamped(absl::Time t, absl::Time before) {
  // The lower bound works only if `before` is truncated too. With a raw start of 10.1237 s, a
  // store that stamps 10.123 s in the same millisecond would look as if it had stamped before the
  // call began.
  EXPECT_GE(t, before);
  // The upper bound is read after the call, untruncated, so a time cut down to its millisecond
  // cannot be above it.
  EXPECT_LE(t, absl::Now());
  EXPECT_EQ(t, timeutil::TruncateToMillis(t)) << "stored times have millisecond precision";
}

// Keeps the order of the list, so a comparison with Hex checks the order as well as the members.
// Works for any record type with an `id`, and compares hex text so that a failure prints readable
// ids.
template <typename Record>
std::vector<std::string> IDs(const std::vector<Record>& list) {
  std::vector<std::string> out;
  for (const Record& r : list) out.push_back(r.id.Hex());
  return out;
}

// The expected side of an IDs comparison: the ids in the order in which the store should return
// them.
std::vector<std::string> Hex(std::initializer_list<model::ObjectID> ids) {
  std::vector<std::string> out;
  for (const model::ObjectID& id : ids) out.push_back(id.Hex());
  return out;
}

// A time of its own per fixture record: whole milliseconds, apart by `step`.
absl::Time At(int step) { return absl::FromUnixMillis(1714550400000 + int64_t{step} * 1000); }

// A context without a cancellation. The case that needs a cancelled one derives it from this and
// leaves this one as it is, so reads through it still work afterwards.
const Context kCtx;

// An error is recorded as a failure that does not stop the case, and the caller gets a default T:
// an empty list, no record, false. A case that goes on to index the result therefore asserts its
// size first. T has to be default constructible.
template <typename T>
T Must(Result<T> r) {
  EXPECT_OK(r);
  return r.ok() ? std::move(*r) : T();
}

// Create fills in the record it is given, so the returned job carries the id, times and status
// that the store chose. The handler key follows the name, "a" giving "handler-a", which keeps the
// jobs of a case distinct by key. An empty `last_status` leaves the choice to the store.
model::JobConfig NewJob(Stores& s, const std::string& name, bool enabled = false,
                        const std::string& last_status = "") {
  model::JobConfig job;
  job.name = name;
  job.handler_key = "handler-" + name;
  job.enabled = enabled;
  job.schedule_type = "interval";
  job.schedule_value = "1m";
  job.default_params = R"({"a":1})";
  job.last_status = last_status;
  EXPECT_OK(s.jobs->Create(kCtx, job));
  return job;
}

// For ids that must exist. A missing job is recorded as a failure and a blank one is returned, so
// the caller can read its fields without a check of its own.
model::JobConfig GetJob(Stores& s, const model::ObjectID& id) {
  auto found = Must(s.jobs->GetByID(kCtx, id));
  EXPECT_TRUE(found.has_value());
  return found.value_or(model::JobConfig());
}

// A first attempt's claim of a new job's run due at At(3), by "w1@1", made at At(4).
model::RunClaim NewClaim() {
  // Each call takes a new job id, so claims from two calls never compete. The attempt is left at
  // the model's default, which the cases read back as attempt 1.
  model::RunClaim c;
  c.job_config_id = model::ObjectID::New();
  c.due_at = At(3);
  c.runner_id = "w1@1";
  c.execution_id = model::ObjectID::New();
  c.claimed_at = At(4);
  return c;
}

// The start equals the creation time and the end is 5 ms later whatever the status, so even a
// "running" fixture has a finish time. Cases that sort by started_at or compute a duration rely on
// the start being `created`; At(1) gives a run from 1.000 s to 1.005 s after At(0).
model::JobExecution NewExec(Stores& s, const model::ObjectID& job, absl::Time created,
                            const std::string& status = "success") {
  model::JobExecution e;
  e.job_config_id = job;
  e.trigger_type = "schedule";
  e.status = status;
  e.params_snapshot = R"({"p":1})";
  e.started_at = created;
  e.finished_at = created + absl::Milliseconds(5);
  e.duration_ms = 5;
  e.result_summary = "scheduled execution succeeded";
  e.error_message = "none";
  e.log_text = "log";
  e.runner_id = "runner-1";
  e.created_at = created;
  EXPECT_OK(s.execs->Create(kCtx, e));
  return e;
}

// The hash is written in the legacy SHA-256 form, so each sign-in with a fixture's first password
// also checks that the store still accepts that form. Role is left empty and status is by default,
// so that the store has to fill them.
model::AdminUser NewUser(Stores& s, const std::string& account, const std::string& password,
                         const std::string& status = "") {
  model::AdminUser u;
  u.account = account;
  u.nickname = "nick " + account;
  u.status = status;
  u.remark = "remark";
  u.password_hash = auth::LegacySHA256Hex(password);
  EXPECT_OK(s.users->Create(kCtx, u));
  return u;
}

// As GetJob: a missing user is a recorded failure and gives a blank record.
model::AdminUser GetUser(Stores& s, const model::ObjectID& id) {
  auto found = Must(s.users->GetByID(kCtx, id));
  EXPECT_TRUE(found.has_value());
  return found.value_or(model::AdminUser());
}

// Enabled from the start, which lets a case toggle it to true again and see what a write without a
// change does.
model::SystemConfig NewConfig(Stores& s, const std::string& key) {
  model::SystemConfig c;
  c.key = key;
  c.title = "title " + key;
  c.value = "v";
  c.value_type = "string";
  c.enabled = true;
  EXPECT_OK(s.configs->Create(kCtx, c));
  return c;
}

model::SystemConfig GetConfig(Stores& s, const model::ObjectID& id) {
  auto found = Must(s.configs->GetByID(kCtx, id));
  EXPECT_TRUE(found.has_value());
  return found.value_or(model::SystemConfig());
}

// Appends an entry of `account` doing `action` on `record` at `at`.
model::AuditEntry Audit(const std::shared_ptr<AuditTrail>& trail, const std::string& account,
                        const std::string& action, const std::string& record, absl::Time at) {
  // Append fills seq, prev_hash and hash into the record, so a caller can compare two links of the
  // chain without reading them back. The time is the caller's, which is what lets the pruning case
  // decide how old each entry is.
  model::AuditEntry e;
  e.at = at;
  e.account = account;
  e.action = action;
  e.collection = "job_configs";
  e.record_id = record;
  e.before = R"({"enabled":false})";
  e.after = R"({"enabled":true})";
  e.client = "127.0.0.1";
  EXPECT_OK(trail->Append(kCtx, e));
  return e;
}

// The page's sequence numbers in page order, so that one comparison checks filter, order and page
// size together.
std::vector<int64_t> Seqs(const AuditPage& page) {
  std::vector<int64_t> out;
  for (const model::AuditEntry& e : page.items) out.push_back(e.seq);
  return out;
}

// ---- the behaviours ----

struct Behaviour {
  // The second part of the test's name. GoogleTest needs each to be unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  // Gets everything it works on through the argument, so the same lambda runs against both
  // backends. A failed ASSERT returns from the lambda, which ends the case, since the test does
  // nothing after calling it.
  std::function<void(Stores&)> check;
};

// Without it a failure would print the bytes of the std::function.
void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

// Each entry runs once per backend on new stores, so it may count on finding them empty, and the
// order of the entries has no effect. A rule belongs here only if it can be seen through the
// interfaces and hooks of Stores.
const Behaviour kBehaviours[] = {
    // Job configurations.
    {"JobCreateFillsIDTimesAndIdleStatus",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::JobConfig job = NewJob(s, "a");
       EXPECT_FALSE(job.id.IsZero());
       EXPECT_EQ(job.last_status, "idle");
       ExpectStamped(job.created_at, before);
       // Compared for equality, which holds only if the store reads the clock once for both times.
       EXPECT_EQ(job.updated_at, job.created_at);
       // The record is read back because the checks above see only what Create wrote into the
       // caller's copy.
       model::JobConfig stored = GetJob(s, job.id);
       EXPECT_EQ(stored.name, "a");
       EXPECT_EQ(stored.handler_key, "handler-a");
       EXPECT_EQ(stored.schedule_type, "interval");
       EXPECT_EQ(stored.schedule_value, "1m");
       EXPECT_EQ(stored.default_params, R"({"a":1})");
       EXPECT_EQ(stored.last_status, "idle");
       EXPECT_EQ(stored.last_run_at, std::nullopt);
       EXPECT_EQ(stored.next_run_at, std::nullopt);
       EXPECT_EQ(stored.created_at, job.created_at);
       EXPECT_EQ(stored.updated_at, job.updated_at);
       // The default replaces an empty status only; one that is given is stored.
       EXPECT_EQ(NewJob(s, "b", false, "success").last_status, "success");
     }},
    {"DeletesRemoveOneRecordAndTellWhetherThereWasOne",
     [](Stores& s) {
       model::JobConfig gone = NewJob(s, "gone");
       model::JobConfig kept = NewJob(s, "kept");
       model::JobExecution run = NewExec(s, gone.id, At(1));
       EXPECT_TRUE(Must(s.jobs->Delete(kCtx, gone.id)));
       // Deleting the same id again is no error: the answer false tells the caller that there was
       // nothing left to remove.
       EXPECT_FALSE(Must(s.jobs->Delete(kCtx, gone.id)));
       EXPECT_EQ(Must(s.jobs->GetByID(kCtx, gone.id)), std::nullopt);
       EXPECT_EQ(Must(s.jobs->List(kCtx)).size(), 1u);
       // A live reload sees the job gone from the ids; its runs stay in the history.
       EXPECT_EQ(Must(s.changes->AllIDs(kCtx)), std::vector<model::ObjectID>{kept.id});
       EXPECT_NE(Must(s.execs->GetByID(kCtx, run.id)), std::nullopt);

       model::AdminUser user = NewUser(s, "u", "pw-u");
       model::AdminUser other = NewUser(s, "o", "pw-o");
       EXPECT_TRUE(Must(s.users->Delete(kCtx, user.id)));
       EXPECT_FALSE(Must(s.users->Delete(kCtx, user.id)));
       EXPECT_EQ(Must(s.users->GetByID(kCtx, user.id)), std::nullopt);
       // The second user, like the second config below, shows that the delete went by id and left
       // the neighbours alone.
       EXPECT_NE(Must(s.users->GetByID(kCtx, other.id)), std::nullopt);

       model::SystemConfig config = NewConfig(s, "k");
       model::SystemConfig other_config = NewConfig(s, "k2");
       EXPECT_TRUE(Must(s.configs->Delete(kCtx, config.id)));
       EXPECT_FALSE(Must(s.configs->Delete(kCtx, config.id)));
       EXPECT_EQ(Must(s.configs->GetByID(kCtx, config.id)), std::nullopt);
       EXPECT_NE(Must(s.configs->GetByID(kCtx, other_config.id)), std::nullopt);
     }},
    {"JobNotFoundIsNoneAndWritesOfNoJobChangeNothing",
     [](Stores& s) {
       const model::ObjectID missing = model::ObjectID::New();
       EXPECT_EQ(Must(s.jobs->GetByID(kCtx, missing)), std::nullopt);
       model::JobConfig ghost;
       ghost.id = missing;
       ghost.name = "ghost";
       // Writes to an id with no record report success. The empty list and the zero count at the
       // end show that they did not create the record either, as an update with upsert would.
       EXPECT_OK(s.jobs->Update(kCtx, ghost));
       EXPECT_OK(s.jobs->ToggleEnabled(kCtx, missing, true));
       EXPECT_OK(s.jobs->UpdateRunState(kCtx, missing, "failed", At(1)));
       EXPECT_TRUE(Must(s.jobs->List(kCtx)).empty());
       EXPECT_EQ(Must(s.jobs->Count(kCtx)).total, 0);
     }},
    {"JobUpdateWritesItsFieldsAndTheUpdateTimeOnly",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a", false, "success");
       // Gives the stored job a last run time, so that there is something for Update to overwrite
       // by mistake.
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, job.id, "success", At(1)));
       const model::JobConfig before = GetJob(s, job.id);
       PassMillisecond();
       model::JobConfig edit = job;
       edit.name = "renamed";
       edit.handler_key = "other";
       edit.enabled = true;
       edit.schedule_type = "cron";
       edit.schedule_value = "*/5 * * * *";
       edit.default_params = "{}";
       // From here on the edit holds values that Update must not store. Each differs from the
       // stored one, "failed" against "success", At(2) against At(1), At(3) against no time, so a
       // field written by mistake shows in the checks below.
       edit.last_status = "failed";
       edit.last_run_at = At(2);
       edit.next_run_at = At(3);
       edit.created_at = At(4);
       const absl::Time start = NowMs();
       ASSERT_OK(s.jobs->Update(kCtx, edit));
       ExpectStamped(edit.updated_at, start);
       model::JobConfig after = GetJob(s, job.id);
       EXPECT_EQ(after.name, "renamed");
       EXPECT_EQ(after.handler_key, "other");
       EXPECT_TRUE(after.enabled);
       EXPECT_EQ(after.schedule_type, "cron");
       EXPECT_EQ(after.schedule_value, "*/5 * * * *");
       EXPECT_EQ(after.default_params, "{}");
       // Update writes its stamp into the caller's record too, and both have to be the same value,
       // not two readings of the clock.
       EXPECT_EQ(after.updated_at, edit.updated_at);
       EXPECT_EQ(after.last_status, "success");
       EXPECT_EQ(after.last_run_at, At(1));
       EXPECT_EQ(after.next_run_at, before.next_run_at);
       EXPECT_EQ(after.created_at, job.created_at);
     }},
    {"JobToggleEnabledSetsTheFlagAndTheUpdateTime",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, job.id, true));
       model::JobConfig on = GetJob(s, job.id);
       EXPECT_TRUE(on.enabled);
       ExpectStamped(on.updated_at, start);
       EXPECT_EQ(on.created_at, job.created_at);
       // The argument is the wanted state and not a request to flip it: true sets the flag, false
       // clears it.
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, job.id, false));
       EXPECT_FALSE(GetJob(s, job.id).enabled);
     }},
    {"JobUpdateRunStateWritesTheLastRunOnlyWhenGiven",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, job.id, "failed", At(1)));
       model::JobConfig ran = GetJob(s, job.id);
       EXPECT_EQ(ran.last_status, "failed");
       EXPECT_EQ(ran.last_run_at, At(1));
       ExpectStamped(ran.updated_at, start);
       // No time given means "leave it": the stored At(1) has to survive a write that changes only
       // the status.
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, job.id, "Weird", std::nullopt));
       model::JobConfig again = GetJob(s, job.id);
       EXPECT_EQ(again.last_status, "Weird") << "the status text is stored unchanged";
       EXPECT_EQ(again.last_run_at, At(1));
     }},
    {"JobListIsMostRecentlyWrittenFirst",
     [](Stores& s) {
       // The argument, and with it the store's write, is evaluated before the body runs. The wait
       // therefore comes after the write and puts the next one in a later millisecond, as a fixed
       // order needs.
       auto written = [&](const model::JobConfig& j) {
         PassMillisecond();
         return j;
       };
       model::JobConfig a = written(NewJob(s, "a"));
       model::JobConfig b = written(NewJob(s, "b"));
       model::JobConfig c = written(NewJob(s, "c"));
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({c.id, b.id, a.id}));
       // A run-state write counts as a write for the list and brings the job to the front: c, b, a
       // becomes a, c, b. The toggle of b then gives b, a, c, and the update of c gives c, b, a
       // again.
       ASSERT_OK(s.jobs->UpdateRunState(kCtx, a.id, "success", std::nullopt));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({a.id, c.id, b.id}));
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, b.id, true));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({b.id, a.id, c.id}));
       ASSERT_OK(s.jobs->Update(kCtx, c));
       EXPECT_EQ(IDs(Must(s.jobs->List(kCtx))), Hex({c.id, b.id, a.id}));
     }},
    {"JobCountCountsAllEnabledAndExactlyFailed",
     [](Stores& s) {
       EXPECT_EQ(Must(s.jobs->Count(kCtx)).total, 0);
       // Job b is disabled but failed, and c is "Failed" with a capital. So enabled counts a and
       // c, last_failed counts a and b, and a match that ignored case would give 3.
       NewJob(s, "a", true, "failed");
       NewJob(s, "b", false, "failed");
       NewJob(s, "c", true, "Failed");
       NewJob(s, "d", false, "success");
       model::JobCounts n = Must(s.jobs->Count(kCtx));
       EXPECT_EQ(n.total, 4);
       EXPECT_EQ(n.enabled, 2);
       EXPECT_EQ(n.last_failed, 2);
     }},
    {"JobLabelsHoldIDNameAndScheduleTypeOfKnownIDs",
     [](Stores& s) {
       model::JobConfig a = NewJob(s, "a", true, "success");
       model::JobConfig b = NewJob(s, "b");
       NewJob(s, "c");
       // An empty list of ids asks for nothing. A store that dropped the filter when it is empty
       // would return every job here.
       EXPECT_TRUE(Must(s.jobs->Labels(kCtx, {})).empty());
       auto labels = Must(s.jobs->Labels(kCtx, {b.id, model::ObjectID::New(), a.id}));
       // The labels come in no promised order, so they are sorted by name before the comparison.
       // The unknown id between the two real ones is left out without an error.
       std::sort(
           labels.begin(), labels.end(),
           [](const model::JobConfig& x, const model::JobConfig& y) { return x.name < y.name; });
       ASSERT_EQ(IDs(labels), Hex({a.id, b.id}));
       for (const model::JobConfig& l : labels) {
         SCOPED_TRACE(l.name);
         EXPECT_EQ(l.schedule_type, "interval");
         EXPECT_EQ(l.handler_key, "");
         EXPECT_FALSE(l.enabled);
         EXPECT_EQ(l.schedule_value, "");
         EXPECT_EQ(l.default_params, "");
         EXPECT_EQ(l.last_status, "");
         // The epoch is what a record holds when its creation time was never read, so together
         // with the empty fields above it shows that only the label fields are fetched.
         EXPECT_EQ(l.created_at, absl::UnixEpoch());
       }
       EXPECT_EQ(labels[0].name, "a");
     }},

    // Job executions.
    {"ExecutionCreateFillsIDAndAMissingCreationTime",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       // A creation time that is given is kept, unlike for jobs, users and configs, whose Create
       // stamps its own. The cases on history order depend on this to place their records in time.
       model::JobExecution given = NewExec(s, job, At(1));
       EXPECT_FALSE(given.id.IsZero());
       EXPECT_EQ(given.created_at, At(1));
       model::JobExecution e;
       e.job_config_id = job;
       e.trigger_type = "manual";
       e.status = "running";
       const absl::Time before = NowMs();
       ASSERT_OK(s.execs->Create(kCtx, e));
       ExpectStamped(e.created_at, before);
       auto stored = Must(s.execs->GetByID(kCtx, e.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->created_at, e.created_at);
       // Times that were not set have to come back as no value and not as the epoch, or a run that
       // never started would seem to have a start.
       EXPECT_EQ(stored->started_at, std::nullopt);
       EXPECT_EQ(stored->finished_at, std::nullopt);
       EXPECT_EQ(stored->status, "running");
       auto full = Must(s.execs->GetByID(kCtx, given.id));
       ASSERT_TRUE(full.has_value());
       EXPECT_EQ(full->job_config_id, job);
       EXPECT_EQ(full->trigger_type, "schedule");
       EXPECT_EQ(full->params_snapshot, R"({"p":1})");
       EXPECT_EQ(full->started_at, At(1));
       EXPECT_EQ(full->finished_at, At(1) + absl::Milliseconds(5));
       EXPECT_EQ(full->duration_ms, 5);
       EXPECT_EQ(full->error_message, "none");
       EXPECT_EQ(full->log_text, "log");
       EXPECT_EQ(full->runner_id, "runner-1");
       EXPECT_EQ(Must(s.execs->GetByID(kCtx, model::ObjectID::New())), std::nullopt);
     }},
    {"ExecutionUpdateResultWritesTheOutcomeOnly",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution e = NewExec(s, job, At(1), "running");
       // The copy changes both the fields that UpdateResult writes and five that it must leave
       // alone: job, trigger, parameters, creation time and runner. The checks on `stored` go
       // through both groups.
       model::JobExecution done = e;
       done.job_config_id = model::ObjectID::New();
       done.trigger_type = "manual";
       done.params_snapshot = "changed";
       done.created_at = At(9);
       done.runner_id = "other";
       done.status = "failed";
       // An absent time is written as such and clears the stored start. This differs from a job's
       // last run time, where no value means "keep".
       done.started_at = std::nullopt;
       done.finished_at = At(2);
       done.duration_ms = 1000;
       done.result_summary = "manual execution failed";
       done.error_message = "boom";
       done.log_text = "lines";
       done.log_file = "x.log";
       // Progress and result are compared as text, so a store has to give back the same text: key
       // order, spacing and number forms included.
       done.progress.text = R"({"done":3,"total":4,"unit":"objects","rate":1.5})";
       done.result.text = R"({"batchId":"b-1","migrated":3,"failed":1})";
       ASSERT_OK(s.execs->UpdateResult(kCtx, done));
       auto stored = Must(s.execs->GetByID(kCtx, e.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->status, "failed");
       EXPECT_EQ(stored->started_at, std::nullopt);
       EXPECT_EQ(stored->finished_at, At(2));
       EXPECT_EQ(stored->duration_ms, 1000);
       EXPECT_EQ(stored->result_summary, "manual execution failed");
       EXPECT_EQ(stored->error_message, "boom");
       EXPECT_EQ(stored->log_text, "lines");
       EXPECT_EQ(stored->log_file, "x.log");
       EXPECT_EQ(stored->progress.text, done.progress.text);
       EXPECT_EQ(stored->result.text, done.result.text);
       EXPECT_EQ(stored->job_config_id, job);
       EXPECT_EQ(stored->trigger_type, "schedule");
       EXPECT_EQ(stored->params_snapshot, R"({"p":1})");
       EXPECT_EQ(stored->created_at, At(1));
       EXPECT_EQ(stored->runner_id, "runner-1");
       model::JobExecution ghost = done;
       // An outcome for an id with no record is accepted and dropped; the count of one below shows
       // that no record is made for it.
       ghost.id = model::ObjectID::New();
       EXPECT_OK(s.execs->UpdateResult(kCtx, ghost));
       EXPECT_EQ(Must(s.execs->ListSummaries(kCtx)).size(), 1u);
     }},
    {"ExecutionStopIsRequestedOnceAndOnlyWhileRunning",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution running = NewExec(s, job, At(1), "running");
       model::JobExecution done = NewExec(s, job, At(2));
       const model::ObjectID missing = model::ObjectID::New();
       EXPECT_TRUE(Must(s.execs->StopRequested(kCtx, {running.id, done.id, missing})).empty());
       // True is the answer only to the call that placed the request. The later ones get false for
       // three different reasons: already asked, no longer running, no such run.
       EXPECT_TRUE(Must(s.execs->RequestStop(kCtx, running.id, "alice", At(3))));
       // The first request stands.
       EXPECT_FALSE(Must(s.execs->RequestStop(kCtx, running.id, "bob", At(4))));
       EXPECT_FALSE(Must(s.execs->RequestStop(kCtx, done.id, "alice", At(3))));
       EXPECT_FALSE(Must(s.execs->RequestStop(kCtx, missing, "alice", At(3))));
       // The query names a run that was asked to stop, a finished one and an unknown one, and only
       // the first comes back, with the name from the first request and not bob's.
       auto asked = Must(s.execs->StopRequested(kCtx, {running.id, done.id, missing}));
       ASSERT_EQ(asked.size(), 1u);
       EXPECT_EQ(asked[0].id, running.id);
       EXPECT_EQ(asked[0].stop_requested_by, "alice");
       EXPECT_EQ(asked[0].runner_id, "runner-1");
       EXPECT_TRUE(Must(s.execs->StopRequested(kCtx, {done.id})).empty());
       EXPECT_TRUE(Must(s.execs->StopRequested(kCtx, {})).empty());
       auto stored = Must(s.execs->GetByID(kCtx, running.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->status, "running");
       EXPECT_EQ(stored->stop_requested_at, At(3));
       EXPECT_EQ(stored->stop_requested_by, "alice");
       // The outcome written after it leaves the request on the record.
       model::JobExecution ended = *stored;
       ended.status = "failed";
       ASSERT_OK(s.execs->UpdateResult(kCtx, ended));
       stored = Must(s.execs->GetByID(kCtx, running.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->stop_requested_by, "alice");
       auto other = Must(s.execs->GetByID(kCtx, done.id));
       ASSERT_TRUE(other.has_value());
       EXPECT_EQ(other->stop_requested_at, std::nullopt);
       EXPECT_EQ(other->stop_requested_by, "");
     }},
    {"ExecutionRunningOfAJobReadsItsRunsGoingOnly",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       // Two runs of the job are going. Around them stand the records that a loose filter would
       // let in: a finished one, a skipped one and a running one of another job.
       model::JobExecution a = NewExec(s, job, At(1), "running");
       model::JobExecution b = NewExec(s, job, At(2), "running");
       NewExec(s, job, At(3));
       NewExec(s, job, At(4), "skipped");
       NewExec(s, model::ObjectID::New(), At(5), "running");
       // A run asked to stop is still running until its outcome is written, so it has to stay in
       // the answer and carry the time of the request.
       ASSERT_TRUE(Must(s.execs->RequestStop(kCtx, b.id, "alice", At(6))));
       auto going = Must(s.execs->RunningOf(kCtx, job));
       // RunningOf promises no order. The sort works because NewExec sets started_at to the
       // creation time, which differs between the two.
       std::sort(going.begin(), going.end(),
                 [](const model::JobExecution& x, const model::JobExecution& y) {
                   return x.started_at < y.started_at;
                 });
       EXPECT_EQ(IDs(going), Hex({a.id, b.id}));
       ASSERT_EQ(going.size(), 2u);
       EXPECT_EQ(going[0].runner_id, "runner-1");
       EXPECT_EQ(going[0].started_at, At(1));
       EXPECT_EQ(going[0].stop_requested_at, std::nullopt);
       EXPECT_EQ(going[1].stop_requested_at, At(6));
       EXPECT_TRUE(Must(s.execs->RunningOf(kCtx, model::ObjectID::New())).empty());
     }},
    {"ExecutionLastSucceededReadsAJobsNewestSuccessesOnly",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       // Successes lie at 1, 3 and 5, with a failure at 2, a running record at 4 and another job's
       // success at 6. A limit of 10 returns the three newest first; a limit of 2 has to be
       // applied after the filter, or the running record at 4 would take a place.
       model::JobExecution a = NewExec(s, job, At(1));
       NewExec(s, job, At(2), "failed");
       model::JobExecution b = NewExec(s, job, At(3));
       NewExec(s, job, At(4), "running");
       model::JobExecution c = NewExec(s, job, At(5));
       NewExec(s, model::ObjectID::New(), At(6));
       EXPECT_EQ(IDs(Must(s.execs->LastSucceeded(kCtx, job, 10))), Hex({c.id, b.id, a.id}));
       auto two = Must(s.execs->LastSucceeded(kCtx, job, 2));
       EXPECT_EQ(IDs(two), Hex({c.id, b.id}));
       ASSERT_FALSE(two.empty());
       EXPECT_EQ(two[0].started_at, At(5));
       EXPECT_EQ(two[0].finished_at, At(5) + absl::Milliseconds(5));
       EXPECT_EQ(two[0].duration_ms, 5);
       EXPECT_EQ(two[0].log_text, "") << "only the times are read";
       EXPECT_TRUE(Must(s.execs->LastSucceeded(kCtx, model::ObjectID::New(), 5)).empty());
     }},
    {"ExecutionRunningReadsEveryRunGoingWithItsJob",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       const model::ObjectID other = model::ObjectID::New();
       // Unlike RunningOf, the query covers all jobs, so each record has to bring its job id for
       // the caller to tell them apart.
       model::JobExecution a = NewExec(s, job, At(1), "running");
       model::JobExecution b = NewExec(s, other, At(2), "running");
       NewExec(s, job, At(3));
       NewExec(s, other, At(4), "failed");
       auto going = Must(s.execs->Running(kCtx));
       std::sort(going.begin(), going.end(),
                 [](const model::JobExecution& x, const model::JobExecution& y) {
                   return x.started_at < y.started_at;
                 });
       EXPECT_EQ(IDs(going), Hex({a.id, b.id}));
       ASSERT_EQ(going.size(), 2u);
       EXPECT_EQ(going[0].job_config_id, job);
       EXPECT_EQ(going[1].job_config_id, other);
       EXPECT_EQ(going[1].runner_id, "runner-1");
       EXPECT_EQ(going[1].started_at, At(2));
     }},
    {"ExecutionIsNewestOfJobByCreationThenID",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution old = NewExec(s, job, At(1));
       model::JobExecution last = NewExec(s, job, At(2));
       NewExec(s, model::ObjectID::New(), At(3));
       EXPECT_FALSE(Must(s.execs->IsNewestOfJob(kCtx, old)));
       EXPECT_TRUE(Must(s.execs->IsNewestOfJob(kCtx, last)));
       // In one millisecond the larger id is the newer.
       model::JobExecution tie = NewExec(s, job, At(2));
       // The case reads which id is larger and does not assume that the one made later is. Exactly
       // one of the two tied records may be the newest, so the answers below are opposites.
       const bool tie_newer = tie.id > last.id;
       EXPECT_EQ(Must(s.execs->IsNewestOfJob(kCtx, tie)), tie_newer);
       EXPECT_EQ(Must(s.execs->IsNewestOfJob(kCtx, last)), !tie_newer);
     }},
    {"ExecutionFailRunningMarksOnlyARunningRecord",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution running = NewExec(s, job, At(1), "running");
       model::JobExecution done = NewExec(s, job, At(2));
       // The record lacks a true outcome, so the store works one out: from the start At(1) to the
       // given end At(5) is 4000 ms, the trigger "schedule" gives "scheduled execution failed",
       // and the reason becomes both error and log text, replacing the fixture's "log".
       EXPECT_TRUE(Must(s.execs->FailRunning(kCtx, running, "run stopped by alice", At(5))));
       // The stored record is no longer running, so the call answers false and the first reason
       // and end time stand. This is what keeps two parties that fail the same run from
       // overwriting each other.
       EXPECT_FALSE(Must(s.execs->FailRunning(kCtx, running, "again", At(6))));
       EXPECT_FALSE(Must(s.execs->FailRunning(kCtx, done, "not running", At(6))));
       auto stored = Must(s.execs->GetByID(kCtx, running.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->status, "failed");
       EXPECT_EQ(stored->finished_at, At(5));
       EXPECT_EQ(stored->duration_ms, 4000);
       EXPECT_EQ(stored->result_summary, "scheduled execution failed");
       EXPECT_EQ(stored->error_message, "run stopped by alice");
       EXPECT_EQ(stored->log_text, "run stopped by alice");
       auto kept = Must(s.execs->GetByID(kCtx, done.id));
       ASSERT_TRUE(kept.has_value());
       EXPECT_EQ(kept->status, "success");
       EXPECT_EQ(kept->error_message, "none");
     }},
    // The live write of a running run: its log and progress, and nothing once the outcome is in.
    {"ExecutionUpdateLiveWritesARunningRecordOnly",
     [](Stores& s) {
       model::JobExecution e = NewExec(s, model::ObjectID::New(), At(1), "running");
       // Everything but id, log and progress is blank or wrong on purpose: a store that wrote the
       // whole record would lose the running status.
       model::JobExecution live;
       live.id = e.id;
       live.status = "success";  // not written
       live.log_text = "a\nb";
       live.progress.text = R"({"done":2,"total":0,"unit":"documents","rate":0.5,"parts":[)"
                            R"({"name":"user.face_url","scanned":2,"changed":1}]})";
       ASSERT_OK(s.execs->UpdateLive(kCtx, live));
       auto stored = Must(s.execs->GetByID(kCtx, e.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->status, "running");
       EXPECT_EQ(stored->log_text, "a\nb");
       EXPECT_EQ(stored->progress.text, live.progress.text);

       model::JobExecution done = *stored;
       done.status = "failed";
       done.log_text = "final";
       // An empty progress in the outcome removes the one that the live write stored.
       done.progress = {};
       ASSERT_OK(s.execs->UpdateResult(kCtx, done));
       live.log_text = "late";
       // A live write that arrives after the outcome is dropped without an error, so a writer that
       // is a little late can neither bring back an old log nor has to treat this as a failure.
       EXPECT_OK(s.execs->UpdateLive(kCtx, live));
       stored = Must(s.execs->GetByID(kCtx, e.id));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->status, "failed");
       EXPECT_EQ(stored->log_text, "final");
       EXPECT_TRUE(stored->progress.empty());
       live.id = model::ObjectID::New();
       EXPECT_OK(s.execs->UpdateLive(kCtx, live));
       EXPECT_EQ(Must(s.execs->ListSummaries(kCtx)).size(), 1u);
     }},
    {"ExecutionWritesOfACancelledRequestFail",
     [](Stores& s) {
       model::JobExecution e = NewExec(s, model::ObjectID::New(), At(1), "running");
       auto [cancelled, cancel] = Context::WithCancel(kCtx);
       // Cancelled before the calls begin, so the stores have to notice the state of the context
       // and not an interruption halfway through.
       cancel();
       model::JobExecution late = e;
       // A zero id makes this a new record. If Create ignored the cancellation, the list below
       // would hold two entries.
       late.id = model::ObjectID();
       EXPECT_ERROR_IS(s.execs->Create(cancelled, late), kCanceled);
       model::JobExecution done = e;
       done.status = "success";
       EXPECT_ERROR_IS(s.execs->UpdateResult(cancelled, done), kCanceled);
       // Read through the context that is not cancelled, to see what is stored: one record, still
       // "running", so neither write took effect.
       auto list = Must(s.execs->ListSummaries(kCtx));
       ASSERT_EQ(list.size(), 1u);
       EXPECT_EQ(list[0].status, "running");
     }},
    {"ExecutionListsAreNewestCreatedFirst",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       // Stored in the order 2, 1, 3, so neither the order of insertion nor its reverse matches
       // the expected list.
       model::JobExecution mid = NewExec(s, job, At(2));
       model::JobExecution old = NewExec(s, job, At(1));
       model::JobExecution last = NewExec(s, job, At(3));
       const auto order = Hex({last.id, mid.id, old.id});
       auto summaries = Must(s.execs->ListSummaries(kCtx));
       EXPECT_EQ(IDs(summaries), order);
       auto newest = Must(s.execs->Newest(kCtx, 2));
       EXPECT_EQ(IDs(newest), Hex({last.id, mid.id}));
       // A limit above the number of records returns them all.
       EXPECT_EQ(IDs(Must(s.execs->Newest(kCtx, 5))), order);
       // ListSummaries and Newest have to give the same short form, so both go through the same
       // checks.
       for (const auto& list : {summaries, newest}) {
         for (const model::JobExecution& e : list) {
           // The short form keeps what lists show (the error column included) and leaves out
           // the rest.
           EXPECT_EQ(e.job_config_id, job);
           EXPECT_EQ(e.status, "success");
           EXPECT_EQ(e.result_summary, "scheduled execution succeeded");
           EXPECT_EQ(e.duration_ms, 5);
           EXPECT_TRUE(e.started_at.has_value());
           EXPECT_TRUE(e.finished_at.has_value());
           EXPECT_EQ(e.params_snapshot, "");
           EXPECT_EQ(e.log_text, "");
           EXPECT_EQ(e.error_message, "none");
           EXPECT_EQ(e.runner_id, "");
         }
       }
     }},
    {"ExecutionPagesAndCountsFilterByTriggerAndCreationTime",
     [](Stores& s) {
       const model::ObjectID job = model::ObjectID::New();
       model::JobExecution early = NewExec(s, job, At(1));
       model::JobExecution second = NewExec(s, job, At(2));
       model::JobExecution late = NewExec(s, job, At(3), "failed");
       model::JobExecution by_hand;
       by_hand.job_config_id = job;
       by_hand.trigger_type = "manual";
       by_hand.status = "success";
       // Shares its millisecond with `second`, so the queries that start at At(2) meet a tie, and
       // the one by trigger has to tell the two apart.
       by_hand.created_at = At(2);
       ASSERT_OK(s.execs->Create(kCtx, by_hand));
       // Of one millisecond, the later id comes first.
       const bool hand_first = by_hand.id > second.id;
       struct Case {
         const char* name;
         model::ExecutionQuery q;
         std::vector<std::string> want;
       };
       model::ExecutionQuery by_trigger, from, to, window, failed_after;
       by_trigger.trigger = "manual";
       from.from = At(2);
       to.to = At(2);
       // The window runs from At(2) up to but without At(3). `second` is inside, `late` lies
       // exactly on the end and is out, and by_hand is inside by time but has the other trigger.
       window.from = At(2);
       window.to = At(3);
       window.trigger = "schedule";
       failed_after.from = At(2);
       failed_after.status = "failed";
       const Case cases[] = {
           {"a trigger", by_trigger, Hex({by_hand.id})},
           {"from, inclusive", from,
            hand_first ? Hex({late.id, by_hand.id, second.id})
                       : Hex({late.id, second.id, by_hand.id})},
           {"to, exclusive", to, Hex({early.id})},
           {"a window of one trigger", window, Hex({second.id})},
           {"with a status", failed_after, Hex({late.id})},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(c.name);
         // The limit is left at the query's default, so the page holds all matches and its size
         // equals the total.
         model::ExecutionPage page = Must(s.execs->Page(kCtx, c.q));
         EXPECT_EQ(IDs(page.items), c.want);
         EXPECT_EQ(page.total, static_cast<int64_t>(c.want.size()));
         EXPECT_EQ(Must(s.execs->CountMatching(kCtx, c.q)), static_cast<int64_t>(c.want.size()));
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
       // The two records of At(4) are ordered by the larger id first. The references pick the
       // roles at run time, because the ids are generated and either may be the larger.
       const model::JobExecution& tie_first = e4a.id > e4b.id ? e4a : e4b;
       const model::JobExecution& tie_second = e4a.id > e4b.id ? e4b : e4a;
       const auto all = Hex({e5.id, tie_first.id, tie_second.id, e3.id, e2.id, e1.id});
       EXPECT_EQ(IDs(Must(s.execs->ListSummaries(kCtx))), all);

       // Walking the pages visits every record once, in order.
       model::ExecutionQuery q;
       // Six records at two a page make three full pages. The last one is full as well, which a
       // store that sets `next` whenever a page is full would get wrong.
       q.limit = 2;
       std::vector<std::string> walked;
       for (int i = 0; i < 3; ++i) {
         model::ExecutionPage page = Must(s.execs->Page(kCtx, q));
         EXPECT_EQ(page.total, 6);
         ASSERT_EQ(page.items.size(), 2u);
         for (const auto& id : IDs(page.items)) walked.push_back(id);
         EXPECT_EQ(page.items[0].params_snapshot, "");
         EXPECT_EQ(page.items[0].log_text, "");
         EXPECT_EQ(page.items[0].error_message, "none");
         if (i < 2) {
           ASSERT_TRUE(page.next.has_value());
           // `next` is the id of the last item shown, and `before` excludes the record it names.
           // Passing the one on as the other therefore neither repeats nor skips a record, even
           // when the page ends inside a tie.
           EXPECT_EQ(*page.next, page.items[1].id);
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
         // Zero means no cap; the cases without one leave it out.
         int64_t total_cap = 0;
         bool capped = false;
         // -1 says that CountMatching and the page's total agree. Only the cases whose cap cuts
         // the total short give a number, because CountMatching does not apply the cap.
         int64_t exact = -1;  // CountMatching's answer, when the total is not it
       };
       // `before` only sets the position; the total counts all matches of the other filters. After
       // e4a with job_a the page starts at e4b or e3, depending on the tie, and the total is still
       // 4. The record named may belong to another job than the one asked for.
       const Case cases[] = {
           {"whole history in one page", {}, "", {}, 50, all, 6, {}},
           {"one job", job_a, "", {}, 2, Hex({e5.id, e4b.id}), 4, e4b.id},
           {"one status", {}, "failed", {}, 10, Hex({e4a.id, e3.id, e2.id}), 3, {}},
           {"job and status", job_a, "failed", {}, 1, Hex({e3.id}), 2, e3.id},
           {"after a record of another job",
            job_a,
            "",
            e4a.id,
            10,
            e4a.id > e4b.id ? Hex({e4b.id, e3.id, e2.id}) : Hex({e3.id, e2.id}),
            4,
            {}},
           {"after the first of a tie",
            {},
            "",
            tie_first.id,
            2,
            Hex({tie_second.id, e3.id}),
            6,
            e3.id},
           {"after the last record", {}, "", e1.id, 5, {}, 6, {}},
           // A cap below the matches stops the total there and says so; one at or above them
           // counts them all.
           {"capped below the matches",
            {},
            "",
            {},
            2,
            Hex({e5.id, tie_first.id}),
            5,
            tie_first.id,
            5,
            true,
            6},
           {"capped at one", job_a, "failed", {}, 1, Hex({e3.id}), 1, e3.id, 1, true, 2},
           {"capped at the matches", job_a, "", {}, 2, Hex({e5.id, e4b.id}), 4, e4b.id, 4, false},
           {"capped above the matches",
            {},
            "failed",
            {},
            10,
            Hex({e4a.id, e3.id, e2.id}),
            3,
            {},
            50,
            false},
           {"capped, after a record", {}, "", e3.id, 5, Hex({e2.id, e1.id}), 3, {}, 3, true, 6},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(c.name);
         model::ExecutionQuery query;
         query.job_id = c.job;
         query.status = c.status;
         query.before = c.before;
         query.limit = c.limit;
         query.total_cap = c.total_cap;
         model::ExecutionPage page = Must(s.execs->Page(kCtx, query));
         EXPECT_EQ(IDs(page.items), c.items);
         EXPECT_EQ(page.total, c.total);
         // The flag is what tells a total of exactly 4 from one that stopped at 4. A cap equal to
         // the matches counts them all and leaves the flag false; a cap of 5 over six records
         // gives 5 and true.
         EXPECT_EQ(page.total_capped, c.capped);
         EXPECT_EQ(page.next, c.next);
         EXPECT_EQ(Must(s.execs->CountMatching(kCtx, query)), c.exact < 0 ? c.total : c.exact);
       }

       model::ExecutionQuery unknown;
       // A position that cannot be found is an error. An empty page or the first page would make a
       // caller take it for the end of the history or start over.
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
       // The start is moved 7 ms away from the creation time, so the check below can tell whether
       // NewestStart reads the start or the creation.
       started.started_at = At(3) + absl::Milliseconds(7);
       ASSERT_OK(s.execs->UpdateResult(kCtx, started));
       model::JobExecution running = NewExec(s, job, At(4), "running");
       // The record created last loses its start. NewestStart has to pass over it and take the one
       // before, and must not answer "none".
       running.started_at = std::nullopt;
       ASSERT_OK(s.execs->UpdateResult(kCtx, running));
       EXPECT_EQ(Must(s.execs->NewestStart(kCtx)), At(3) + absl::Milliseconds(7))
           << "the newest record that has a start";
       struct Case {
         absl::Time after;
         std::string status;
         int64_t n;
       };
       // The bound is exclusive: after At(1) the record created at At(1) is not counted, which
       // leaves 3 of 4, while one millisecond earlier it is. The status has to match exactly, so
       // "Failed" finds nothing.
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
       // Written between the two enabled jobs, so it would show up in the middle of the list if
       // the filter let it through.
       NewJob(s, "off");
       PassMillisecond();
       model::JobConfig b = NewJob(s, "b", true);
       EXPECT_EQ(IDs(Must(s.scheduled->ListEnabled(kCtx))), Hex({b.id, a.id}));
     }},
    {"JobUpdateNextRunAtWritesOrClearsTheTime",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       PassMillisecond();
       const absl::Time before = NowMs();
       ASSERT_OK(s.scheduled->UpdateNextRunAt(kCtx, job.id, At(5)));
       model::JobConfig read = GetJob(s, job.id);
       EXPECT_EQ(read.next_run_at, At(5));
       ExpectStamped(read.updated_at, before);
       // Here no time means "clear it", unlike in UpdateRunState, where no time leaves the stored
       // one.
       ASSERT_OK(s.scheduled->UpdateNextRunAt(kCtx, job.id, std::nullopt));
       EXPECT_EQ(GetJob(s, job.id).next_run_at, std::nullopt);
       EXPECT_OK(s.scheduled->UpdateNextRunAt(kCtx, model::ObjectID::New(), At(1)));
     }},
    {"JobAdvanceNextRunAtOnlyMovesForwardAndKeepsTheUpdateTime",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       // The update time orders the job lists, so an advance, which is bookkeeping and not an
       // edit, must not touch it. UpdateNextRunAt above does stamp it.
       const absl::Time updated = GetJob(s, job.id).updated_at;
       struct Step {
         absl::Time offered;
         absl::Time want;
       };
       // From no time at all, then forward, not back, not to the same time.
       const Step steps[] = {{At(5), At(5)}, {At(7), At(7)}, {At(6), At(7)}, {At(7), At(7)}};
       for (const Step& step : steps) {
         SCOPED_TRACE(absl::FormatTime(step.offered));
         ASSERT_OK(s.scheduled->AdvanceNextRunAt(kCtx, job.id, step.offered));
         const model::JobConfig read = GetJob(s, job.id);
         EXPECT_EQ(read.next_run_at, step.want);
         EXPECT_EQ(read.updated_at, updated);
       }
       // Also from a stored null.
       ASSERT_OK(s.scheduled->UpdateNextRunAt(kCtx, job.id, std::nullopt));
       ASSERT_OK(s.scheduled->AdvanceNextRunAt(kCtx, job.id, At(3)));
       EXPECT_EQ(GetJob(s, job.id).next_run_at, At(3));
       EXPECT_OK(s.scheduled->AdvanceNextRunAt(kCtx, model::ObjectID::New(), At(1)));
     }},
    // A scheduled run's state carries the job's following due time in the same write, which
    // moves it forward only, from a stored null too.
    {"JobRunStateMovesTheNextRunTimeForwardOnly",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       ASSERT_OK(s.scheduled->UpdateNextRunAt(kCtx, job.id, std::nullopt));
       struct Step {
         std::optional<absl::Time> offered;
         absl::Time want;
       };
       // Each step builds on the one before. At(6) comes after At(7) and is ignored, and a write
       // without an offer leaves At(7) in place, while status and last run time are written in
       // every step.
       const Step steps[] = {{At(5), At(5)}, {At(7), At(7)}, {At(6), At(7)}, {std::nullopt, At(7)}};
       for (const Step& step : steps) {
         ASSERT_OK(s.scheduled->UpdateRunState(kCtx, job.id, "success", At(4), step.offered));
         const model::JobConfig read = GetJob(s, job.id);
         EXPECT_EQ(read.next_run_at, step.want);
         EXPECT_EQ(read.last_status, "success");
         EXPECT_EQ(read.last_run_at, At(4));
       }
     }},
    {"JobSetScheduleErrorStoresAndRemovesTheTextAndKeepsTheUpdateTime",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       const absl::Time updated = GetJob(s, job.id).updated_at;
       // The text describes the state of the schedule and is no edit of the job, so updated_at has
       // to stay as it was.
       ASSERT_OK(s.scheduled->SetScheduleError(kCtx, job.id, "handler nope is not registered"));
       model::JobConfig read = GetJob(s, job.id);
       EXPECT_EQ(read.schedule_error, "handler nope is not registered");
       EXPECT_EQ(read.updated_at, updated);
       // An empty text is the way to remove the error; there is no separate call for it.
       ASSERT_OK(s.scheduled->SetScheduleError(kCtx, job.id, ""));
       EXPECT_EQ(GetJob(s, job.id).schedule_error, "");
     }},
    {"JobScheduleSinceIsTheCreationTheEnableOrTheTimeGiven",
     [](Stores& s) {
       model::JobConfig job = NewJob(s, "a");
       model::JobConfig read = GetJob(s, job.id);
       EXPECT_EQ(read.schedule_since, read.created_at);
       PassMillisecond();
       // Disabling does not move the time. Only switching the job on starts its schedule anew, at
       // the same instant as the update time.
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, job.id, false));
       EXPECT_EQ(GetJob(s, job.id).schedule_since, read.created_at);
       PassMillisecond();
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, job.id, true));
       read = GetJob(s, job.id);
       EXPECT_EQ(read.schedule_since, read.updated_at);
       // Strictly later, which the waits above make certain. Without them creation and enabling
       // could fall in one millisecond.
       EXPECT_GT(*read.schedule_since, read.created_at);
       // An update without one keeps it; with one, stores it.
       model::JobConfig edit = read;
       // Emptied to show that Update leaves the stored time alone when none is given, so a caller
       // that knows nothing of this field does not erase it.
       edit.schedule_since.reset();
       edit.name = "b";
       ASSERT_OK(s.jobs->Update(kCtx, edit));
       EXPECT_EQ(GetJob(s, job.id).schedule_since, read.schedule_since);
       edit.schedule_since = At(9);
       ASSERT_OK(s.jobs->Update(kCtx, edit));
       EXPECT_EQ(GetJob(s, job.id).schedule_since, At(9));
     }},
    {"JobUpsertByHandlerKeyCreatesDisabledIdleOrRewritesTheDefinition",
     [](Stores& s) {
       model::JobConfig file;
       file.name = "from file";
       file.handler_key = "synced";
       // The record asks for an enabled job with status "failed". Both are ignored on creation:
       // the job starts disabled and idle until somebody switches it on.
       file.enabled = true;
       file.schedule_type = "cron";
       file.schedule_value = "* * * * *";
       file.default_params = "{}";
       file.last_status = "failed";
       const absl::Time before = NowMs();
       ASSERT_OK(s.upserter->UpsertByHandlerKey(kCtx, file));
       // The job is found through List, because the handler key is what identifies it for the
       // upsert and the case has no id yet.
       auto all = Must(s.jobs->List(kCtx));
       ASSERT_EQ(all.size(), 1u);
       const model::JobConfig created = all[0];
       EXPECT_EQ(created.name, "from file");
       EXPECT_FALSE(created.enabled) << "a synced job starts disabled";
       EXPECT_EQ(created.last_status, "idle");
       EXPECT_EQ(created.schedule_value, "* * * * *");
       ExpectStamped(created.created_at, before);
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, created.id, true));
       file.name = "renamed";
       file.schedule_type = "interval";
       file.schedule_value = "5m";
       // The job was enabled in between and the file now says false. The flag has to stay on,
       // since the upsert of an existing job rewrites only its definition.
       file.enabled = false;
       PassMillisecond();
       ASSERT_OK(s.upserter->UpsertByHandlerKey(kCtx, file));
       model::JobConfig read = GetJob(s, created.id);
       EXPECT_EQ(read.name, "renamed");
       EXPECT_EQ(read.schedule_value, "5m");
       EXPECT_TRUE(read.enabled) << "the sync keeps what the console set";
       EXPECT_EQ(read.last_status, "idle");
       EXPECT_EQ(read.created_at, created.created_at);
       EXPECT_GT(read.updated_at, created.updated_at);
       // Still one job: the second call matched the handler key and did not add another.
       EXPECT_EQ(Must(s.jobs->List(kCtx)).size(), 1u);
     }},
    {"JobChangesAreTheWritesSinceOldestFirstAndAllIDs",
     [](Stores& s) {
       model::JobConfig a = NewJob(s, "a");
       PassMillisecond();
       model::JobConfig b = NewJob(s, "b", true);
       PassMillisecond();
       // The wait before this line puts the creation of a and b strictly earlier. Job c may be
       // written in this very millisecond, so the bound has to be inclusive.
       const absl::Time since = NowMs();
       model::JobConfig c = NewJob(s, "c");
       PassMillisecond();
       ASSERT_OK(s.jobs->ToggleEnabled(kCtx, a.id, true));
       auto batch = Must(s.changes->ChangedSince(kCtx, since));
       // Job a comes back because of its toggle, not its creation, and after c because it was
       // written later. Job b was not touched since and is left out.
       EXPECT_EQ(IDs(batch.jobs), Hex({c.id, a.id}));
       EXPECT_TRUE(batch.unreadable.empty());
       auto ids = Must(s.changes->AllIDs(kCtx));
       // AllIDs has no promised order, so both sides are sorted before they are compared.
       std::vector<std::string> all;
       for (const model::ObjectID& id : ids) all.push_back(id.Hex());
       std::sort(all.begin(), all.end());
       std::vector<std::string> want = Hex({a.id, b.id, c.id});
       std::sort(want.begin(), want.end());
       EXPECT_EQ(all, want);
     }},

    {"UnreadableJobsAreNamedBesideTheRestAndCounted",
     [](Stores& s) {
       const absl::Time since = NowMs();
       model::JobConfig a = NewJob(s, "a");
       const model::ObjectID broken = model::ObjectID::New();
       s.store_unreadable_job(broken);
       // One document that cannot be decoded must not fail the whole batch. The good job is
       // returned and the bad one is named with its error.
       auto batch = Must(s.changes->ChangedSince(kCtx, since));
       EXPECT_EQ(IDs(batch.jobs), Hex({a.id}));
       ASSERT_EQ(batch.unreadable.size(), 1u);
       EXPECT_EQ(batch.unreadable[0].id, broken.Hex());
       EXPECT_FALSE(batch.unreadable[0].error.ok());
       // The broken job still has to be among the ids. If it were missing, a reader that compares
       // ids would take it for deleted.
       auto ids = Must(s.changes->AllIDs(kCtx));
       EXPECT_EQ(std::count(ids.begin(), ids.end(), broken), 1) << "the ids of all documents";
     }},

    // The claims of due runs.
    {"RunClaimIsWonOnceAndReadsBack",
     [](Stores& s) {
       const model::RunClaim c = NewClaim();
       EXPECT_EQ(Must(s.claims->Get(kCtx, c.job_config_id, c.due_at, 1)), std::nullopt);
       EXPECT_TRUE(Must(s.claims->Claim(kCtx, c)));
       // The same job, due time and attempt with another runner and execution: the claim is for
       // the same run, so it loses, whoever makes it.
       model::RunClaim rival = c;
       rival.runner_id = "w2@1";
       rival.execution_id = model::ObjectID::New();
       // Losing is the answer false and not an error, so a runner can tell "someone else has it"
       // from "the store failed".
       EXPECT_FALSE(Must(s.claims->Claim(kCtx, rival)));
       auto stored = Must(s.claims->Get(kCtx, c.job_config_id, c.due_at, 1));
       ASSERT_TRUE(stored.has_value());
       // The loser must leave no trace: runner and execution are still those of the first claim.
       EXPECT_EQ(stored->runner_id, "w1@1");
       EXPECT_EQ(stored->execution_id, c.execution_id);
       EXPECT_EQ(stored->due_at, At(3));
       EXPECT_EQ(stored->claimed_at, At(4));
       model::RunClaim next = rival;
       // One millisecond later is the smallest difference the stored times can hold, and it is
       // already another run.
       next.due_at = At(3) + absl::Milliseconds(1);
       EXPECT_TRUE(Must(s.claims->Claim(kCtx, next))) << "another due time is another run";
       EXPECT_EQ(Must(s.claims->Get(kCtx, c.job_config_id, At(9), 1)), std::nullopt);
     }},
    {"RetryClaimsAreRunsOfTheirOwn",
     [](Stores& s) {
       const model::RunClaim first = NewClaim();
       ASSERT_TRUE(Must(s.claims->Claim(kCtx, first)));
       // Differs from the first claim in attempt and execution only, so the attempt has to be part
       // of what makes a claim unique.
       model::RunClaim retry = first;
       retry.attempt = 2;
       retry.execution_id = model::ObjectID::New();
       EXPECT_EQ(Must(s.claims->Get(kCtx, first.job_config_id, first.due_at, 2)), std::nullopt);
       EXPECT_TRUE(Must(s.claims->Claim(kCtx, retry))) << "a retry is not its first attempt";
       model::RunClaim rival = retry;
       rival.runner_id = "w2@1";
       EXPECT_FALSE(Must(s.claims->Claim(kCtx, rival))) << "each attempt is won once";
       auto stored = Must(s.claims->Get(kCtx, first.job_config_id, first.due_at, 2));
       ASSERT_TRUE(stored.has_value());
       EXPECT_EQ(stored->attempt, 2);
       EXPECT_EQ(stored->execution_id, retry.execution_id);
       // Each attempt keeps its own record; the claim of attempt 2 must not have replaced that of
       // attempt 1.
       auto original = Must(s.claims->Get(kCtx, first.job_config_id, first.due_at, 1));
       ASSERT_TRUE(original.has_value());
       EXPECT_EQ(original->attempt, 1);
       EXPECT_EQ(original->execution_id, first.execution_id);
     }},
    {"ExecutionCreateWithAStoredIDCountsAsInserted",
     [](Stores& s) {
       model::JobExecution e = NewExec(s, model::ObjectID::New(), At(1), "running");
       model::JobExecution again = e;
       again.status = "other";
       // Creating a record whose id is stored already succeeds and changes nothing: the status
       // stays "running" and not "other". An insert that is repeated with the same id is therefore
       // harmless.
       ASSERT_OK(s.execs->Create(kCtx, again));
       EXPECT_EQ(again.id, e.id);
       auto list = Must(s.execs->ListSummaries(kCtx));
       ASSERT_EQ(list.size(), 1u);
       EXPECT_EQ(list[0].status, "running");
     }},

    // The admin profile.
    {"ProfileGetCreatesTheDefaultOnce",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       EXPECT_FALSE(p.id.IsZero());
       EXPECT_EQ(p.account, "admin");
       EXPECT_EQ(p.nickname, "调度管理员");
       EXPECT_EQ(p.avatar, "");
       EXPECT_EQ(p.remark, "default admin profile");
       ExpectStamped(p.created_at, before);
       EXPECT_EQ(p.updated_at, p.created_at);
       // The stored hash is checked through VerifyPassword and not compared as text, which leaves
       // its form open to the store.
       EXPECT_TRUE(auth::VerifyPassword(kDefaultPassword, p.password_hash).match);
       // The same id on the second read shows that the default was stored by the first and is not
       // made up on each call.
       model::AdminProfile again = Must(s.profile->Get(kCtx));
       EXPECT_EQ(again.id, p.id);
       EXPECT_EQ(again.updated_at, p.updated_at);
     }},
    {"ProfileAuthenticateRefusesAllButTheExactAccountAndPassword",
     [](Stores& s) {
       struct Case {
         const char* account;
         const char* password;
         bool ok;
       };
       // No Get comes before these, so the first case also shows that Authenticate itself creates
       // the default profile on an empty store.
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
           EXPECT_EQ(got->account, "admin");
         } else {
           // A wrong account and a wrong password give the same error, so the answer does not tell
           // which of the two was wrong.
           EXPECT_ERROR_IS(got, mongo::kErrInvalidPassword);
         }
       }
     }},
    {"ProfileChangePasswordNeedsTheOldOne",
     [](Stores& s) {
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       EXPECT_ERROR_IS(s.profile->ChangePassword(kCtx, "wrong", "new-pw"),
                       mongo::kErrInvalidPassword);
       // The refused change must have left the old password in force.
       EXPECT_OK(s.profile->Authenticate(kCtx, "admin", kDefaultPassword));
       PassMillisecond();
       const absl::Time start = NowMs();
       ASSERT_OK(s.profile->ChangePassword(kCtx, kDefaultPassword, "new-pw"));
       EXPECT_ERROR_IS(s.profile->Authenticate(kCtx, "admin", kDefaultPassword),
                       mongo::kErrInvalidPassword);
       model::AdminProfile changed = Must(s.profile->Authenticate(kCtx, "admin", "new-pw"));
       EXPECT_EQ(changed.id, p.id);
       ExpectStamped(changed.updated_at, start);
       EXPECT_EQ(changed.created_at, p.created_at);
     }},
    {"ProfileUpsertStampsAndFillsWhatTheRecordLacks",
     [](Stores& s) {
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       PassMillisecond();
       model::AdminProfile edit = p;
       edit.account = "root";
       edit.nickname = "Root";
       edit.avatar = "a.png";
       // Emptied on purpose: an empty text is a value to store and not a field to keep.
       edit.remark = "";
       const absl::Time start = NowMs();
       ASSERT_OK(s.profile->Upsert(kCtx, edit));
       ExpectStamped(edit.updated_at, start);
       EXPECT_EQ(edit.created_at, p.created_at);
       model::AdminProfile read = Must(s.profile->Get(kCtx));
       EXPECT_EQ(read.id, p.id);
       EXPECT_EQ(read.account, "root");
       EXPECT_EQ(read.nickname, "Root");
       EXPECT_EQ(read.avatar, "a.png");
       EXPECT_EQ(read.remark, "");
       EXPECT_EQ(read.updated_at, edit.updated_at);

       // A record without id, hash or creation time takes the current profile's id and hash,
       // and now as its creation time.
       PassMillisecond();
       // Only the account is set. There is a single profile, so a record without an id means that
       // one, and the hash is carried over so that the write does not remove the password.
       model::AdminProfile bare;
       bare.account = "bare";
       const absl::Time bare_start = NowMs();
       ASSERT_OK(s.profile->Upsert(kCtx, bare));
       EXPECT_EQ(bare.id, p.id);
       EXPECT_EQ(bare.password_hash, p.password_hash);
       ExpectStamped(bare.created_at, bare_start);
       EXPECT_EQ(bare.updated_at, bare.created_at);
       // Signing in with the default password proves that the stored hash is still the old one,
       // not just the copy in the caller's record.
       EXPECT_EQ(Must(s.profile->Authenticate(kCtx, "bare", kDefaultPassword)).id, p.id);
     }},

    {"TokenGenerationsOnlyMoveOn",
     [](Stores& s) {
       model::AdminProfile p = Must(s.profile->Get(kCtx));
       EXPECT_EQ(p.token_generation, 0);
       ASSERT_OK(s.profile->AdvanceTokenGeneration(kCtx, p.id));
       ASSERT_OK(s.profile->AdvanceTokenGeneration(kCtx, p.id));
       EXPECT_EQ(Must(s.profile->Get(kCtx)).token_generation, 2);
       // A write of the profile leaves the generation as stored, whatever the record holds.
       model::AdminProfile edit = p;
       edit.nickname = "edited";
       ASSERT_OK(s.profile->Upsert(kCtx, edit));
       EXPECT_EQ(Must(s.profile->Get(kCtx)).token_generation, 2);
       ASSERT_OK(s.profile->ChangePassword(kCtx, kDefaultPassword, "new-pw"));
       // A password change moves the generation on by one as well: two advances and the change
       // make 3.
       EXPECT_EQ(Must(s.profile->Authenticate(kCtx, "admin", "new-pw")).token_generation, 3);
       ASSERT_OK(s.profile->AdvanceTokenGeneration(kCtx, model::ObjectID::New()));

       // Listing an empty user store creates the default user, which is the one worked on from
       // here.
       model::AdminUser u = Must(s.users->List(kCtx))[0];
       EXPECT_EQ(u.token_generation, 0);
       ASSERT_OK(s.users->AdvanceTokenGeneration(kCtx, u.id));
       EXPECT_EQ(GetUser(s, u.id).token_generation, 1);
       u.nickname = "edited";
       ASSERT_OK(s.users->Update(kCtx, u));
       EXPECT_EQ(GetUser(s, u.id).token_generation, 1);
       ASSERT_OK(s.users->ChangePassword(kCtx, u.id, "new-pw"));
       // One advance and one password change make 2; the update between them adds nothing.
       EXPECT_EQ(Must(s.users->Authenticate(kCtx, "admin", "new-pw")).token_generation, 2);
       ASSERT_OK(s.users->AdvanceTokenGeneration(kCtx, model::ObjectID::New()));
     }},

    // Admin users.
    {"UserListCreatesTheDefaultUserOnAnEmptyStore",
     [](Stores& s) {
       const absl::Time before = NowMs();
       auto list = Must(s.users->List(kCtx));
       ASSERT_EQ(list.size(), 1u);
       const model::AdminUser& u = list[0];
       EXPECT_FALSE(u.id.IsZero());
       EXPECT_EQ(u.account, "admin");
       EXPECT_EQ(u.nickname, "调度管理员");
       EXPECT_EQ(u.status, "active");
       EXPECT_EQ(u.role, "super_admin");
       EXPECT_EQ(u.remark, "default admin user");
       ExpectStamped(u.created_at, before);
       EXPECT_EQ(u.updated_at, u.created_at);
       EXPECT_EQ(Must(s.users->Authenticate(kCtx, "admin", kDefaultPassword)).id, u.id);
       // With a user stored, List creates no other, and the id is still the first one.
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({u.id}));
       EXPECT_EQ(GetUser(s, u.id).account, "admin");
     }},
    {"UserCreateFillsDefaultsAndAcceptsATakenAccount",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::AdminUser plain = NewUser(s, "ops", "pw");
       EXPECT_FALSE(plain.id.IsZero());
       EXPECT_EQ(plain.status, "active");
       EXPECT_EQ(plain.role, "super_admin");
       ExpectStamped(plain.created_at, before);
       EXPECT_EQ(plain.updated_at, plain.created_at);
       // The second user shares the account "ops" and sets status and role itself, so the defaults
       // must not replace them. Its creation time is given too but is overwritten, unlike that of
       // an execution.
       model::AdminUser given;
       given.account = "ops";
       given.status = "paused";
       given.role = "viewer";
       given.created_at = given.updated_at = At(1);
       ASSERT_OK(s.users->Create(kCtx, given)) << "account names are not unique";
       EXPECT_NE(given.id, plain.id);
       EXPECT_NE(given.created_at, At(1));
       model::AdminUser stored = GetUser(s, given.id);
       EXPECT_EQ(stored.status, "paused");
       EXPECT_EQ(stored.role, "viewer");
       EXPECT_EQ(stored.created_at, given.created_at);
       EXPECT_EQ(Must(s.users->List(kCtx)).size(), 2u);
       EXPECT_EQ(Must(s.users->GetByID(kCtx, model::ObjectID::New())), std::nullopt);
     }},
    {"UserUpdateWritesItsFieldsAsGiven",
     [](Stores& s) {
       model::AdminUser u = NewUser(s, "ops", "pw");
       PassMillisecond();
       model::AdminUser edit = u;
       edit.account = "ops2";
       // Empty nickname, status and role are stored as they are. Create would turn the last two
       // into "active" and "super_admin".
       edit.nickname = "";
       edit.status = "";
       edit.role = "";
       edit.remark = "r2";
       // Neither the hash nor the creation time in the record is written: a password changes
       // through ChangePassword only.
       edit.password_hash = auth::LegacySHA256Hex("ignored");
       edit.created_at = At(1);
       const absl::Time start = NowMs();
       ASSERT_OK(s.users->Update(kCtx, edit));
       ExpectStamped(edit.updated_at, start);
       model::AdminUser stored = GetUser(s, u.id);
       EXPECT_EQ(stored.account, "ops2");
       EXPECT_EQ(stored.nickname, "");
       EXPECT_EQ(stored.status, "") << "no default on update";
       EXPECT_EQ(stored.role, "");
       EXPECT_EQ(stored.remark, "r2");
       EXPECT_EQ(stored.updated_at, edit.updated_at);
       EXPECT_EQ(stored.created_at, u.created_at);
       EXPECT_EQ(stored.password_hash, u.password_hash);
       model::AdminUser ghost = edit;
       ghost.id = model::ObjectID::New();
       EXPECT_OK(s.users->Update(kCtx, ghost));
       EXPECT_OK(s.users->ChangePassword(kCtx, ghost.id, "x"));
       // Still one user: the update and the password change for an unknown id were accepted
       // without creating anybody.
       EXPECT_EQ(Must(s.users->List(kCtx)).size(), 1u);
     }},
    {"UserChangePasswordReplacesItAndStampsTheUpdate",
     [](Stores& s) {
       model::AdminUser u = NewUser(s, "ops", "old-pw");
       PassMillisecond();
       const absl::Time start = NowMs();
       // Unlike the profile's, this change asks for no old password; the user is named by id.
       ASSERT_OK(s.users->ChangePassword(kCtx, u.id, "new-pw"));
       EXPECT_ERROR_IS(s.users->Authenticate(kCtx, "ops", "old-pw"), mongo::kErrInvalidPassword);
       model::AdminUser after = Must(s.users->Authenticate(kCtx, "ops", "new-pw"));
       EXPECT_EQ(after.id, u.id);
       ExpectStamped(after.updated_at, start);
       EXPECT_EQ(after.created_at, u.created_at);
     }},
    {"UserAuthenticateRefusesDisabledUnknownAndWrong",
     [](Stores& s) {
       NewUser(s, "on", "pw");
       NewUser(s, "off", "pw", "disabled");
       NewUser(s, "capital", "pw", "Disabled");
       model::AdminUser blank = NewUser(s, "blank", "pw");
       // Create would replace an empty status with "active", so the blank one has to be stored
       // through Update.
       blank.status = "";
       ASSERT_OK(s.users->Update(kCtx, blank));
       struct Case {
         const char* account;
         const char* password;
         bool ok;
       };
       // A status of "disabled" keeps the user out with a small or a capital D, and a blank one
       // lets the user in. The account itself is compared exactly, so "On" does not find "on".
       const Case cases[] = {
           {"on", "pw", true},      {"capital", "pw", false}, {"blank", "pw", true},
           {"off", "pw", false},    {"on", "wrong", false},   {"On", "pw", false},
           {"nobody", "pw", false},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(absl::StrCat(c.account, "/", c.password));
         auto got = s.users->Authenticate(kCtx, c.account, c.password);
         if (c.ok) {
           ASSERT_OK(got);
           EXPECT_EQ(got->account, c.account);
         } else {
           // Disabled, unknown and wrong password all end in the same error, so a caller cannot
           // learn from it which accounts exist.
           EXPECT_ERROR_IS(got, mongo::kErrInvalidPassword);
         }
       }
     }},
    {"UserListIsMostRecentlyWrittenFirst",
     [](Stores& s) {
       // As in the job list, the record is written before the body runs, so the wait separates it
       // from the next write.
       auto written = [&](const model::AdminUser& u) {
         PassMillisecond();
         return u;
       };
       model::AdminUser a = written(NewUser(s, "a", "pw"));
       model::AdminUser b = written(NewUser(s, "b", "pw"));
       model::AdminUser c = written(NewUser(s, "c", "pw"));
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({c.id, b.id, a.id}));
       ASSERT_OK(s.users->Update(kCtx, a));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({a.id, c.id, b.id}));
       // A password change is a write for the list too and brings b to the front. No wait follows,
       // since nothing is written after it.
       ASSERT_OK(s.users->ChangePassword(kCtx, b.id, "pw2"));
       EXPECT_EQ(IDs(Must(s.users->List(kCtx))), Hex({b.id, a.id, c.id}));
     }},

    // System configs.
    {"SystemConfigCreateStampsAndAppliesNoDefaults",
     [](Stores& s) {
       EXPECT_TRUE(Must(s.configs->List(kCtx)).empty()) << "nothing is seeded";
       model::SystemConfig c;
       // Times given by the caller are replaced by the store's own.
       c.created_at = c.updated_at = At(1);
       const absl::Time before = NowMs();
       ASSERT_OK(s.configs->Create(kCtx, c));
       EXPECT_FALSE(c.id.IsZero());
       ExpectStamped(c.created_at, before);
       EXPECT_EQ(c.updated_at, c.created_at);
       model::SystemConfig stored = GetConfig(s, c.id);
       // An empty key and value type are stored as they are, and the config stays disabled; checks
       // on them are left to the callers.
       EXPECT_EQ(stored.key, "");
       EXPECT_EQ(stored.value_type, "");
       EXPECT_FALSE(stored.enabled);
       EXPECT_EQ(stored.created_at, c.created_at);
       EXPECT_EQ(Must(s.configs->GetByID(kCtx, model::ObjectID::New())), std::nullopt);
     }},
    {"SystemConfigUpdateKeepsTheCreationTime",
     [](Stores& s) {
       model::SystemConfig c = NewConfig(s, "k");
       PassMillisecond();
       model::SystemConfig edit = c;
       edit.key = "k2";
       edit.title = "t2";
       edit.value = "";
       edit.value_type = "int";
       edit.description = "d2";
       edit.enabled = false;
       // The epoch stands for a caller that never read the creation time. The stored one has to
       // survive it.
       edit.created_at = absl::UnixEpoch();
       const absl::Time start = NowMs();
       ASSERT_OK(s.configs->Update(kCtx, edit));
       ExpectStamped(edit.updated_at, start);
       model::SystemConfig stored = GetConfig(s, c.id);
       EXPECT_EQ(stored.key, "k2");
       EXPECT_EQ(stored.title, "t2");
       EXPECT_EQ(stored.value, "");
       EXPECT_EQ(stored.value_type, "int");
       EXPECT_EQ(stored.description, "d2");
       EXPECT_FALSE(stored.enabled);
       EXPECT_EQ(stored.updated_at, edit.updated_at);
       EXPECT_EQ(stored.created_at, c.created_at);
       model::SystemConfig ghost = edit;
       ghost.id = model::ObjectID::New();
       EXPECT_OK(s.configs->Update(kCtx, ghost));
       EXPECT_OK(s.configs->ToggleEnabled(kCtx, ghost.id, true));
       // Neither write for the unknown id created a config.
       EXPECT_EQ(Must(s.configs->List(kCtx)).size(), 1u);
     }},
    {"SystemConfigToggleStampsEvenWhenUnchanged",
     [](Stores& s) {
       model::SystemConfig c = NewConfig(s, "k");
       PassMillisecond();
       const absl::Time start = NowMs();
       // NewConfig makes it enabled, so this call changes nothing but the update time, which has
       // to move all the same.
       ASSERT_OK(s.configs->ToggleEnabled(kCtx, c.id, true));
       model::SystemConfig same = GetConfig(s, c.id);
       EXPECT_TRUE(same.enabled);
       ExpectStamped(same.updated_at, start);
       EXPECT_EQ(same.created_at, c.created_at);
       ASSERT_OK(s.configs->ToggleEnabled(kCtx, c.id, false));
       EXPECT_FALSE(GetConfig(s, c.id).enabled);
     }},
    {"SystemConfigListIsMostRecentlyWrittenFirst",
     [](Stores& s) {
       // The same device as in the other lists: store first, then wait, so that no two configs
       // share an update time.
       auto written = [&](const model::SystemConfig& c) {
         PassMillisecond();
         return c;
       };
       model::SystemConfig a = written(NewConfig(s, "a"));
       model::SystemConfig b = written(NewConfig(s, "b"));
       model::SystemConfig c = written(NewConfig(s, "c"));
       EXPECT_EQ(IDs(Must(s.configs->List(kCtx))), Hex({c.id, b.id, a.id}));
       ASSERT_OK(s.configs->ToggleEnabled(kCtx, a.id, true));
       PassMillisecond();
       EXPECT_EQ(IDs(Must(s.configs->List(kCtx))), Hex({a.id, c.id, b.id}));
       ASSERT_OK(s.configs->Update(kCtx, b));
       EXPECT_EQ(IDs(Must(s.configs->List(kCtx))), Hex({b.id, a.id, c.id}));
     }},

    // The global config.
    {"GlobalGetCreatesTheKeysDefaultOnce",
     [](Stores& s) {
       const absl::Time before = NowMs();
       model::GlobalConfig c = Must(s.global->Get(kCtx, "other"));
       EXPECT_FALSE(c.id.IsZero());
       EXPECT_EQ(c.key, "other");
       EXPECT_EQ(c.config, "{}");
       EXPECT_EQ(c.updated_by, "");
       ExpectStamped(c.updated_at, before);
       // The default was stored by the first Get, so id and time are the same on the second one.
       model::GlobalConfig again = Must(s.global->Get(kCtx, "other"));
       EXPECT_EQ(again.id, c.id);
       EXPECT_EQ(again.config, c.config);
       EXPECT_EQ(again.updated_at, c.updated_at);
     }},
    {"GlobalGetOfTheSchedulerKeyCreatesItsOwnDefault",
     [](Stores& s) {
       model::GlobalConfig c = Must(s.global->Get(kCtx, "scheduler"));
       // Compared with the library's own default and not with a copied text, so the two cannot
       // drift apart.
       EXPECT_EQ(c.config, mongo::DefaultConfigForKey("scheduler"));
       EXPECT_EQ(Must(s.global->Get(kCtx, "scheduler")).id, c.id);
     }},
    {"GlobalUpsertWritesByKeyWithDefaults",
     [](Stores& s) {
       // Key and author are left empty. The store puts "scheduler" and "system" in their place and
       // writes both back into the caller's record.
       model::GlobalConfig blank;
       blank.config = "[1]";
       const absl::Time before = NowMs();
       ASSERT_OK(s.global->Upsert(kCtx, blank));
       EXPECT_EQ(blank.key, "scheduler");
       EXPECT_EQ(blank.updated_by, "system");
       EXPECT_TRUE(blank.id.IsZero()) << "the record's id is neither used nor filled in";
       ExpectStamped(blank.updated_at, before);
       model::GlobalConfig read = Must(s.global->Get(kCtx, "scheduler"));
       EXPECT_FALSE(read.id.IsZero());
       EXPECT_EQ(read.config, "[1]");
       EXPECT_EQ(read.updated_by, "system");
       EXPECT_EQ(read.updated_at, blank.updated_at);

       // A write of a key that has a record keeps that record's id.
       model::GlobalConfig other = Must(s.global->Get(kCtx, "other"));
       model::GlobalConfig write;
       // An id of the caller's own, which must not reach the store: the key alone decides which
       // record is written.
       write.id = model::ObjectID::New();
       write.key = "other";
       write.config = "{\"x\":1}";
       write.updated_by = "admin";
       ASSERT_OK(s.global->Upsert(kCtx, write));
       model::GlobalConfig after = Must(s.global->Get(kCtx, "other"));
       EXPECT_EQ(after.id, other.id);
       EXPECT_EQ(after.config, "{\"x\":1}");
       EXPECT_EQ(after.updated_by, "admin");
     }},
    // The audit trail.
    {"AuditAppendsChainAndPageNewestFirst",
     [](Stores& s) {
       model::AuditEntry first = Audit(s.audit, "ann", "update", "r1", At(1));
       model::AuditEntry second = Audit(s.audit, "bob", "toggle", "r2", At(2));
       EXPECT_EQ(first.seq, 1);
       // The first entry has nothing before it, so its link is empty; each later one carries the
       // hash of the entry before.
       EXPECT_EQ(first.prev_hash, "");
       EXPECT_EQ(second.seq, 2);
       EXPECT_EQ(second.prev_hash, first.hash);
       // Worked out again from the returned record, which holds only if Append filled in every
       // field that the hash covers.
       EXPECT_EQ(second.hash, mongo::AuditHash(second));
       AuditPage page = Must(s.audit->Page(kCtx, AuditQuery{}));
       EXPECT_EQ(Seqs(page), (std::vector<int64_t>{2, 1}));
       EXPECT_EQ(page.total, 2);
       // Zero means that there is no further page. It cannot be mistaken for a position, since the
       // numbering starts at 1.
       EXPECT_EQ(page.next, 0);
       ASSERT_EQ(page.items.size(), 2U);
       const model::AuditEntry& read = page.items[0];
       EXPECT_EQ(read.account, "bob");
       EXPECT_EQ(read.action, "toggle");
       EXPECT_EQ(read.collection, "job_configs");
       EXPECT_EQ(read.record_id, "r2");
       EXPECT_EQ(read.before, R"({"enabled":false})");
       EXPECT_EQ(read.after, R"({"enabled":true})");
       EXPECT_EQ(read.client, "127.0.0.1");
       EXPECT_EQ(read.at, At(2));
       EXPECT_EQ(read.hash, second.hash);
       AuditCheck check = Must(s.audit->Verify(kCtx));
       EXPECT_TRUE(check.intact);
       EXPECT_EQ(check.from_seq, 1);
       EXPECT_EQ(check.to_seq, 2);
       EXPECT_EQ(check.checked, 2);
       AuditCheck empty = Must(s.audit_elsewhere->Verify(kCtx));
       EXPECT_TRUE(empty.intact);
     }},
    {"AuditPagesFilterAndFollowNext",
     [](Stores& s) {
       // Odd entries are ann's on "r1" and even ones bob's on "r0"; 1 to 3 are updates, 4 and 5
       // are runs. Each filter below therefore picks a different set.
       for (int i = 1; i <= 5; ++i) {
         Audit(s.audit, i % 2 == 0 ? "bob" : "ann", i <= 3 ? "update" : "run",
               "r" + std::to_string(i % 2), At(i));
       }
       struct Case {
         const char* name;
         // Changes a default query, so that a case states only the fields it is about.
         std::function<void(AuditQuery&)> ask;
         std::vector<int64_t> seqs;
         int64_t total;
         int64_t next;
       };
       // `from` is inclusive and `to` exclusive, so At(2) to At(4) gives 3 and 2. `next` is the
       // seq of the last item shown and before_seq excludes it: 5, 4, then 3, 2, then 1. The total
       // counts all matches on every page, 5 on the last one too.
       const Case cases[] = {
           {"account", [](AuditQuery& q) { q.account = "ann"; }, {5, 3, 1}, 3, 0},
           {"action", [](AuditQuery& q) { q.action = "run"; }, {5, 4}, 2, 0},
           {"record",
            [](AuditQuery& q) {
              q.collection = "job_configs";
              q.record_id = "r0";
            },
            {4, 2},
            2,
            0},
           {"other collection", [](AuditQuery& q) { q.collection = "admin_users"; }, {}, 0, 0},
           {"time range",
            [](AuditQuery& q) {
              q.from = At(2);
              q.to = At(4);
            },
            {3, 2},
            2,
            0},
           {"first page", [](AuditQuery& q) { q.limit = 2; }, {5, 4}, 5, 4},
           {"second page",
            [](AuditQuery& q) {
              q.before_seq = 4;
              q.limit = 2;
            },
            {3, 2},
            5,
            2},
           {"last page",
            [](AuditQuery& q) {
              q.before_seq = 2;
              q.limit = 2;
            },
            {1},
            5,
            0},
           {"filtered page",
            [](AuditQuery& q) {
              q.account = "ann";
              q.limit = 1;
            },
            {5},
            3,
            5},
       };
       for (const Case& c : cases) {
         SCOPED_TRACE(c.name);
         AuditQuery query;
         c.ask(query);
         AuditPage page = Must(s.audit->Page(kCtx, query));
         EXPECT_EQ(Seqs(page), c.seqs);
         EXPECT_EQ(page.total, c.total);
         EXPECT_EQ(page.next, c.next);
       }
     }},
    {"AuditWritersAtOnceKeepOneChain",
     [](Stores& s) {
       // Four threads of 15 entries, two through each handle, make 60 appends competing for the
       // next number.
       constexpr int kEach = 15;
       std::vector<std::thread> writers;
       for (const auto& trail : {s.audit, s.audit, s.audit_elsewhere, s.audit_elsewhere}) {
         // The pointer is copied into the thread, because `trail` refers to an element of a list
         // that is gone after the loop.
         writers.emplace_back([trail] {
           for (int i = 0; i < kEach; ++i) Audit(trail, "w", "update", "r", NowMs());
         });
       }
       // All writers have to be done before the check, or the trail would still grow between
       // Verify and Page.
       for (std::thread& t : writers) t.join();
       AuditCheck check = Must(s.audit->Verify(kCtx));
       EXPECT_TRUE(check.intact) << check.problem << " at " << check.broken_at;
       EXPECT_EQ(check.from_seq, 1);
       // A chain that is intact from 1 to 60 has no gap and no fork, and the total of 60 shows
       // that no append was lost. Each one also had to succeed, as Audit checks, so losing the
       // race for a number may not surface as an error.
       EXPECT_EQ(check.to_seq, 4 * kEach);
       EXPECT_EQ(Must(s.audit->Page(kCtx, AuditQuery{})).total, 4 * kEach);
     }},
    {"AuditCheckNamesTheEntryEditedOrRemoved",
     [](Stores& s) {
       for (int i = 1; i <= 6; ++i) Audit(s.audit, "ann", "update", "r", At(i));
       // Entries 1 to 3 still check out, so the verified part ends at 3 and the break is named at
       // 4.
       s.tamper_audit(4);
       AuditCheck edited = Must(s.audit->Verify(kCtx));
       EXPECT_FALSE(edited.intact);
       EXPECT_EQ(edited.broken_at, 4);
       EXPECT_EQ(edited.to_seq, 3);
       EXPECT_EQ(edited.problem, "entry changed after it was written");
       // The edited entry is taken out first, so that only gaps are left: 1, 3, 5 and 6 remain.
       // Verify names the first missing number, 2, and not the entry 3 that follows it.
       s.remove_audit(4);
       s.remove_audit(2);
       AuditCheck removed = Must(s.audit->Verify(kCtx));
       EXPECT_FALSE(removed.intact);
       EXPECT_EQ(removed.broken_at, 2);
       EXPECT_EQ(removed.problem, "entry missing");
     }},
    {"AuditPruneKeepsTheCheckPassingAndTheNewestEntry",
     [](Stores& s) {
       // Entries 1 to 3 are older than At(4), and the one written exactly then is not. Batches of
       // two remove 2, then 1, then 0, and the zero is how a caller knows that it is done.
       for (int i = 1; i <= 5; ++i) Audit(s.audit, "ann", "update", "r", At(i));
       EXPECT_EQ(Must(s.audit->DeleteBefore(kCtx, At(4), 2)), 2) << "one batch";
       EXPECT_EQ(Must(s.audit->DeleteBefore(kCtx, At(4), 2)), 1);
       EXPECT_EQ(Must(s.audit->DeleteBefore(kCtx, At(4), 2)), 0);
       AuditCheck pruned = Must(s.audit->Verify(kCtx));
       EXPECT_TRUE(pruned.intact) << pruned.problem;
       // The oldest entry left still links to a deleted one. The check has to accept any link at
       // its starting point, or each pruning would look like damage.
       EXPECT_EQ(pruned.from_seq, 4);
       EXPECT_EQ(pruned.to_seq, 5);
       // Everything old: the newest stays, and the next entry chains to it.
       EXPECT_EQ(Must(s.audit->DeleteBefore(kCtx, At(9), 10)), 1);
       // Entries 4 and 5 were both old, but only 4 was removed. With the newest gone too, the next
       // append would find nothing to link to and no number to go on from.
       model::AuditEntry next = Audit(s.audit, "ann", "update", "r", At(10));
       EXPECT_EQ(next.seq, 6);
       AuditCheck after = Must(s.audit->Verify(kCtx));
       EXPECT_TRUE(after.intact) << after.problem;
       EXPECT_EQ(after.from_seq, 5);
       EXPECT_EQ(after.to_seq, 6);
     }},
};

// The parameter pairs one backend with one behaviour; the fixture needs no state, as the stores
// are made in the test itself.
class StoreContractTest : public ::testing::TestWithParam<std::tuple<Backend, Behaviour>> {};

TEST_P(StoreContractTest, Holds) {
  const auto& [backend, behaviour] = GetParam();
  // Made here, once per test, so that each behaviour starts on empty stores. They are released
  // when the test returns, after the check has run.
  Stores stores = backend.make();
  behaviour.check(stores);
}

// Every backend is combined with every behaviour, so each rule becomes one test per backend and a
// difference between the two shows up as a failure on one side only.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends),
                                            ::testing::ValuesIn(kBehaviours)),
                         [](const ::testing::TestParamInfo<StoreContractTest::ParamType>& info) {
                           // Gives names such as "Mongo_RunClaimIsWonOnceAndReadsBack", so a test
                           // filter can pick one backend or one rule; without it the tests would
                           // only be numbered.
                           return absl::StrCat(std::get<0>(info.param).name, "_",
                                               std::get<1>(info.param).name);
                         });

}  // namespace
}  // namespace sc::store
