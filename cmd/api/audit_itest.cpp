// The audit trail through the api binary: every kind of event recorded with who, what, before
// and after (no stored secret ever in it), the check of the chain against entries edited or
// removed in the database, two api processes writing one chain, and the prune by age.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/store/mongo/audit_store.h"
#include "internal/store/mongo/bson_codec.h"
#include "internal/store/mongo/indexes.h"
#include "internal/testutil/hanging_job.h"
#include "internal/testutil/http.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/json/encode.h"
#include "pkg/json/json.h"

namespace sc {
namespace {

using testutil::Reply;

// The limit for both polled waits, the stalled run reaching its storage and the prune. Both hang
// on work in the api process that the test can't step.
constexpr absl::Duration kPatience = absl::Seconds(180);

// The stored secrets of the test's records: none may show in the trail.
const char* const kSecrets[] = {"job-pass-1234",   "job-pass-5678", "gc-secret-9",
                                "hook-secret-77",  "user-pass-123", "user-pass-456",
                                "wrong-password-1"};

// `query` is glued on behind `limit=500`, so it has to start with `&`, as in `&action=sign-in`.
// The limit has to stay above the number of entries a test makes: the size of the returned list is
// later compared with the length of the whole chain.
std::vector<json::Value> TrailOf(const testutil::ApiProgram& api, const std::string& query = "") {
  Reply page = api.Auth("GET", "/admin/audit?limit=500" + query);
  EXPECT_EQ(page.status, 200) << page.body;
  // The search runs over the raw body of each page fetched, filtered ones too, so a secret shows
  // up wherever it sits, even inside a JSON text held in a string. The secrets contain no
  // characters that JSON escapes, so a plain find is enough.
  for (const char* secret : kSecrets) {
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret << " in " << page.body;
  }
  // EXPECT_EQ above does not leave the function, and a reply other than 200 may have no `list` to
  // dereference, so the caller gets an empty trail.
  if (page.status != 200) return {};
  return page.JSON().as_object().Find("list")->as_array();
}

// Gives strings as they are and other values as JSON text, so `true` and `"true"` both read
// `true`. The callers can then compare plain strings. An absent member gives `<missing>`, which
// differs from an empty string.
std::string Member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.as_object().Find(name);
  if (m == nullptr) return "<missing>";
  if (m->is_string()) return m->as_string();
  json::Writer w;
  w.Any(*m);
  return w.text();
}

// The member `name` of the record shown as `which` ("before", "after") in `entry`.
std::string Shown(const json::Value& entry, std::string_view which, std::string_view name) {
  const json::Value* record = entry.as_object().Find(which);
  if (record == nullptr || !record->is_object()) return "<none>";
  return Member(*record, name);
}

// The newest entry of `action` on `record`, or null.
const json::Value* Find(const std::vector<json::Value>& trail, std::string_view action,
                        std::string_view record) {
  // Takes the first match, which is the newest only because the api lists newest first. An empty
  // `record` matches every record. The pointer points into `trail`, so the vector must outlive it
  // and stay unchanged.
  for (const json::Value& e : trail) {
    if (Member(e, "action") == action && (record.empty() || Member(e, "recordId") == record)) {
      return &e;
    }
  }
  return nullptr;
}

// Sends no token and hands back the reply unchecked, so callers can expect a 401 as well as a 200.
// The body has no quotes around the values because json::Quote supplies them along with the
// escapes.
Reply Login(int port, const std::string& account, const std::string& password) {
  return testutil::Call(port, "POST", "/admin/account/login",
                        absl::StrCat(R"({"account":)", json::Quote(account), R"(,"password":)",
                                     json::Quote(password), "}"));
}

// Runs all the changes first and then reads the trail once. The order of the steps matters: the
// before values expected below are what earlier steps left, and the counts include the admin's
// sign-in made while the api gets ready.
TEST(ApiAuditTest, RecordsEveryKindOfEventWithSecretsMasked) {
  const config::Config cfg = testutil::ServiceConfig("apiaudit");
  testutil::ApiProgram api(cfg, {{"MIN_PASSWORD_LENGTH", "1"}});
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  // One known account with a wrong password and one unknown account. Both get the same 401, and
  // both are expected in the trail under the name that was typed.
  EXPECT_EQ(Login(api.port(), "admin", "wrong-password-1").status, 401);
  EXPECT_EQ(Login(api.port(), "nobody", "wrong-password-1").status, 401);

  // The password sits in a JSON text inside a string member, so masking has to reach into
  // `defaultParams` and not just the top level of the record.
  Reply job = api.Auth("POST", "/admin/scheduler/jobs",
                       R"({"name":"j","handlerKey":"sample-handler","scheduleType":"manual",)"
                       R"("defaultParams":"{\"password\":\"job-pass-1234\"}"})");
  ASSERT_EQ(job.status, 201) << job.body;
  const std::string job_id = job.Str("id");
  const std::string jobs = "/admin/scheduler/jobs/" + job_id;
  // The password changes along with the name, so the entry has an old and a new secret to hide.
  // Both are in kSecrets.
  ASSERT_EQ(api.Auth("PUT", jobs,
                     R"({"name":"j2","handlerKey":"sample-handler","scheduleType":"manual",)"
                     R"("defaultParams":"{\"password\":\"job-pass-5678\"}"})")
                .status,
            200);
  ASSERT_EQ(api.Auth("POST", jobs + "/toggle", R"({"enabled":true})").status, 200);
  // Without `async` the reply is a 200 and the entry is expected to show the finished status,
  // `success`.
  Reply run = api.Auth("POST", jobs + "/run", "{}");
  ASSERT_EQ(run.status, 200) << run.body;

  // A stop needs a run that is going.
  mongo::Databases dbs = testutil::MustConnect(cfg);
  testutil::StalledStorage storage;
  model::JobConfig hanging = model::NewJobConfig("hanging", "s3-migrate");
  hanging.schedule_type = "manual";
  // The job is stored through the test's own database connection, not by a request to the api.
  // `storage` stays in scope until after the stop, so the run has something to hang on.
  ASSERT_OK(testutil::CreateHangingJob(dbs, storage, hanging));
  // This run has to be async, as a request that waited for the hanging job would not come back.
  // The 202 carries the execution id that the stop needs.
  Reply going =
      api.Auth("POST", "/admin/scheduler/jobs/" + hanging.id.Hex() + "/run", R"({"async":true})");
  ASSERT_EQ(going.status, 202) << going.body;
  const std::string exec_id = going.Str("executionID");
  // Waits until the run has reached the stalled destination. A stop sent earlier could find no run
  // that is going.
  ASSERT_TRUE(testutil::Eventually([&] { return storage.dest.accepted(); }, kPatience));
  Reply stop = api.Auth("POST", "/admin/scheduler/executions/" + exec_id + "/stop");
  ASSERT_EQ(stop.status / 100, 2) << stop.body;

  Reply config = api.Auth("POST", "/admin/system-configs",
                          R"({"key":"k","title":"t","value":"v1","valueType":"string"})");
  ASSERT_EQ(config.status, 201) << config.body;
  const std::string config_id = config.Str("id");
  ASSERT_EQ(api.Auth("PUT", "/admin/system-configs/" + config_id,
                     R"({"key":"k","title":"t","value":"v2","valueType":"string"})")
                .status,
            200);
  ASSERT_EQ(
      api.Auth("POST", "/admin/system-configs/" + config_id + "/toggle", R"({"enabled":true})")
          .status,
      200);
  // `secretKey` lies one level down, inside `config`. Its mask is checked separately after the
  // table of wanted entries.
  ASSERT_EQ(api.Auth("PUT", "/admin/scheduler/global-config",
                     R"({"config":{"maxConcurrentJobs":3,"secretKey":"gc-secret-9"}})")
                .status,
            200);
  Reply user = api.Auth("POST", "/admin/admin-users",
                        R"({"account":"ann","nickname":"Ann","role":"viewer",)"
                        R"("password":"user-pass-123"})");
  ASSERT_EQ(user.status, 201) << user.body;
  const std::string user_id = user.Str("id");
  ASSERT_EQ(api.Auth("PUT", "/admin/admin-users/" + user_id,
                     R"({"account":"ann","nickname":"Annie","role":"operator"})")
                .status,
            200);
  ASSERT_EQ(api.Auth("POST", "/admin/admin-users/" + user_id + "/change-password",
                     R"({"newPassword":"user-pass-456"})")
                .status,
            200);
  // Sets a known nickname, so that the later change by sam has `Boss` as its before value.
  ASSERT_EQ(
      api.Auth("PUT", "/admin/account/profile", R"({"account":"admin","nickname":"Boss"})").status,
      200);
  Reply channel = api.Auth("POST", "/admin/alerts/channels",
                           R"({"name":"hook","kind":"webhook","url":"http://127.0.0.1:9/h",)"
                           R"("secret":"hook-secret-77"})");
  ASSERT_EQ(channel.status, 201) << channel.body;
  const std::string channel_id = channel.Str("id");
  // The body carries the mask in place of the secret, and the api has to accept that with a 200.
  ASSERT_EQ(api.Auth("PUT", "/admin/alerts/channels/" + channel_id,
                     R"({"name":"hook2","kind":"webhook","url":"http://127.0.0.1:9/h",)"
                     R"("secret":"******"})")
                .status,
            200);
  // Comes after the update, so the deleted record is expected to show `hook2` as its last name.
  ASSERT_EQ(api.Auth("DELETE", "/admin/alerts/channels/" + channel_id).status, 200);
  // Refusals change nothing and leave no entry.
  ASSERT_EQ(api.Auth("PUT", "/admin/scheduler/jobs/000000000000000000000000", "{}").status / 100,
            4);
  // A super admin who is not the profile changes the profile: the entry names both.
  const std::string profile_id = api.Auth("GET", "/admin/account/profile").Str("id");
  ASSERT_EQ(api.Auth("POST", "/admin/admin-users",
                     R"({"account":"sam","nickname":"Sam","role":"super_admin",)"
                     R"("password":"user-pass-123"})")
                .status,
            201);
  Reply sam = Login(api.port(), "sam", "user-pass-123");
  ASSERT_EQ(sam.status, 200) << sam.body;
  // Goes through testutil::Call with sam's own token, because api.Auth would make the request as
  // admin and the entry would name the wrong account.
  ASSERT_EQ(testutil::Call(api.port(), "PUT", "/admin/account/profile",
                           R"({"account":"admin","nickname":"BySam"})",
                           {"Authorization: Bearer " + sam.Str("token")})
                .status,
            200);
  // Signing in with the second password also proves that the change-password request took effect.
  // This sign-in and the sign-out below are the two entries made by ann herself.
  Reply ann = Login(api.port(), "ann", "user-pass-456");
  ASSERT_EQ(ann.status, 200) << ann.body;
  ASSERT_EQ(testutil::Call(api.port(), "POST", "/admin/account/logout", "",
                           {"Authorization: Bearer " + ann.Str("token")})
                .status,
            200);

  const std::vector<json::Value> trail = TrailOf(api);
  // An empty `record` matches any record id, and `<any>` in `before` leaves that side unchecked.
  // Both are used for the global config row.
  struct Want {
    std::string action;
    std::string record;
    std::string collection;
    std::string account;
    // A member of the record before and after, with the values each shows ("<none>": no record).
    std::string member;
    std::string before;
    std::string after;
  };
  // Matches whether the entry holds `defaultParams` as a string or as an object, since Member
  // turns both into text.
  const std::string masked_job = R"({"password":"******"})";
  const Want wants[] = {
      {"create", job_id, "job_configs", "admin", "defaultParams", "<none>", masked_job},
      {"update", job_id, "job_configs", "admin", "name", "j", "j2"},
      {"toggle", job_id, "job_configs", "admin", "enabled", "false", "true"},
      {"run", job_id, "job_configs", "admin", "status", "<none>", "success"},
      {"stop", exec_id, "job_executions", "admin", "executionID", "<none>", exec_id},
      {"create", config_id, "system_configs", "admin", "value", "<none>", "v1"},
      {"update", config_id, "system_configs", "admin", "value", "v1", "v2"},
      {"toggle", config_id, "system_configs", "admin", "enabled", "false", "true"},
      {"update", "", "global_config", "admin", "updatedBy", "<any>", "admin"},
      {"create", user_id, "admin_users", "admin", "role", "<none>", "viewer"},
      {"update", user_id, "admin_users", "admin", "role", "viewer", "operator"},
      {"change-password", user_id, "admin_users", "admin", "role", "<none>", "<none>"},
      {"update", profile_id, "admin_profiles", "sam", "nickname", "Boss", "BySam"},
      {"create", channel_id, "alert_channels", "admin", "secret", "<none>", "******"},
      {"update", channel_id, "alert_channels", "admin", "name", "hook", "hook2"},
      {"delete", channel_id, "alert_channels", "admin", "name", "hook2", "<none>"},
      {"sign-out", user_id, "admin_users", "ann", "name", "<none>", "<none>"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(absl::StrCat(w.action, " ", w.collection, " ", w.record));
    const json::Value* e = nullptr;
    // Compares the collection too, which Find does not. Stopping at the first hit picks the newest
    // entry: the profile has two updates, by admin and then by sam, and the row for it wants
    // sam's.
    for (const json::Value& entry : trail) {
      if (Member(entry, "action") == w.action && Member(entry, "collection") == w.collection &&
          (w.record.empty() || Member(entry, "recordId") == w.record)) {
        e = &entry;
        break;
      }
    }
    // Has to be an ASSERT, as the lines below dereference `e`.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Member(*e, "account"), w.account);
    EXPECT_EQ(Member(*e, "client"), "127.0.0.1");
    if (w.before != "<any>") {
      EXPECT_EQ(Shown(*e, "before", w.member), w.before);
    }
    EXPECT_EQ(Shown(*e, "after", w.member), w.after);
  }
  EXPECT_EQ(Find(trail, "update", "000000000000000000000000"), nullptr);
  // The global config's secret member shows masked.
  const json::Value* global = nullptr;
  for (const json::Value& e : trail) {
    // Without a break this keeps the last match, the oldest in a newest-first list. It makes no
    // difference here, as the test writes the global config once.
    if (Member(e, "collection") == "global_config") global = &e;
  }
  ASSERT_NE(global, nullptr);
  EXPECT_NE(Shown(*global, "after", "config").find(R"("secretKey":"******")"), std::string::npos)
      << Shown(*global, "after", "config");

  // Sign-ins: the account as given, the failures with their reason.
  std::vector<json::Value> failed = TrailOf(api, "&action=sign-in-failed");
  // Newest first, so `nobody`, who tried second, is at index 0.
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(Member(failed[0], "account"), "nobody");
  EXPECT_EQ(Member(failed[1], "account"), "admin");
  EXPECT_EQ(Member(failed[1], "reason"), "invalid account or password");
  EXPECT_EQ(Member(failed[1], "client"), "127.0.0.1");
  std::vector<json::Value> signed_in = TrailOf(api, "&action=sign-in");
  // Three sign-ins: admin at the start, then sam, then ann, so ann is at index 0 and admin at
  // index 2. The two failures must not be counted, so the action filter has to match the whole
  // name.
  ASSERT_EQ(signed_in.size(), 3U);
  EXPECT_EQ(Member(signed_in[0], "account"), "ann");
  EXPECT_EQ(Member(signed_in[0], "accountId"), user_id);
  EXPECT_EQ(Member(signed_in[2], "account"), "admin");
  // Filters by account and record, newest first.
  std::vector<json::Value> of_job = TrailOf(api, "&collection=job_configs&recordId=" + job_id);
  // Create, update, toggle and run, in that order in time. The run of the hanging job is on
  // another record id and stays out.
  ASSERT_EQ(of_job.size(), 4U);
  EXPECT_EQ(Member(of_job[0], "action"), "run");
  EXPECT_EQ(Member(of_job[3], "action"), "create");
  // The filter goes by who acted. The create, update and change-password entries on ann's record
  // belong to admin and are not counted.
  EXPECT_EQ(TrailOf(api, "&account=ann").size(), 2U);

  Reply check = api.Auth("GET", "/admin/audit/verify");
  ASSERT_EQ(check.status, 200) << check.body;
  // The size of the trail read earlier serves as the expected last seq and the expected count,
  // which also shows that the chain starts at 1 without gaps. This holds only if reading the trail
  // adds no entries to it.
  EXPECT_EQ(check.body,
            absl::StrCat(R"({"intact":true,"fromSeq":1,"toSeq":)", trail.size(), R"(,"checked":)",
                         trail.size(), R"(,"brokenAt":0,"problem":""})"));
}

// The check names the first seq that does not hold once an entry is edited or removed in the
// database behind the api's back.
TEST(ApiAuditTest, CheckNamesTheSeqOfAnEditOrARemoval) {
  const config::Config cfg = testutil::ServiceConfig("apiauditcheck");
  testutil::ApiProgram api(cfg);
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  // With the sign-in as seq 1, the four writes take seqs 2 to 5, which gives the five entries
  // checked below.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(api.Auth("PUT", "/admin/account/profile",
                       absl::StrCat(R"({"account":"admin","nickname":"n)", i, R"("})"))
                  .status,
              200);
  }
  ASSERT_EQ(api.Auth("GET", "/admin/audit/verify").body,
            R"({"intact":true,"fromSeq":1,"toSeq":5,"checked":5,"brokenAt":0,"problem":""})");
  mongo::Databases dbs = testutil::MustConnect(cfg);
  mongo::Collection trail = dbs.meta_db.collection("audit_log");
  mongo::BsonPtr third = mongo::NewDoc();
  BSON_APPEND_INT64(third.get(), "seq", 3);
  mongo::BsonPtr edit = mongo::NewDoc();
  bson_t set;
  // `set` writes into the buffer of `edit`, so `edit` must not be appended to or used until
  // bson_append_document_end has closed it.
  BSON_APPEND_DOCUMENT_BEGIN(edit.get(), "$set", &set);
  mongo::AppendString(&set, "account", "someone-else");
  bson_append_document_end(edit.get(), &set);
  ASSERT_OK(trail.UpdateOne(Context(), *third, *edit));
  // Seqs 1 and 2 still hold, so `toSeq` and `checked` stop at 2 and `brokenAt` names the edited
  // entry. Seqs 4 and 5 are not counted.
  EXPECT_EQ(api.Auth("GET", "/admin/audit/verify").body,
            R"({"intact":false,"fromSeq":1,"toSeq":2,"checked":2,"brokenAt":3,)"
            R"("problem":"entry changed after it was written"})");
  mongo::BsonPtr second = mongo::NewDoc();
  BSON_APPEND_INT64(second.get(), "seq", 2);
  // Seq 3 is still edited at this point. The check has to report 2, which shows that it walks
  // upwards and stops at the first break.
  ASSERT_OK(trail.DeleteMany(Context(), *second));
  EXPECT_EQ(api.Auth("GET", "/admin/audit/verify").body,
            R"({"intact":false,"fromSeq":1,"toSeq":1,"checked":1,"brokenAt":2,)"
            R"("problem":"entry missing"})");
}

// Two api processes over one meta database, writing at once, make one chain.
TEST(ApiAuditTest, TwoApisWritingAtOnceKeepOneChain) {
  const config::Config cfg = testutil::ServiceConfig("apiaudittwo");
  // Both programs get the same `cfg`, which is what puts them on one trail.
  testutil::ApiProgram first(cfg);
  ASSERT_TRUE(first.Ready()) << first.proc().Output();
  testutil::ApiProgram second(cfg);
  ASSERT_TRUE(second.Ready()) << second.proc().Output();
  constexpr int kEach = 25;
  // Runs on two threads. EXPECT lets a writer go on after a failed request, so one failure doesn't
  // cut the other writes short.
  auto write = [](const testutil::ApiProgram* api, const std::string& name) {
    for (int i = 0; i < kEach; ++i) {
      Reply r = api->Auth("PUT", "/admin/account/profile",
                          absl::StrCat(R"({"account":"admin","nickname":")", name, i, R"("})"));
      EXPECT_EQ(r.status, 200) << r.body;
    }
  };
  // The threads get pointers to the programs, which stay valid because both joins come before the
  // end of the test.
  std::thread a(write, &first, "a");
  std::thread b(write, &second, "b");
  // Both joins must come before the check, or the number of entries would still be moving.
  a.join();
  b.join();
  // Two sign-ins and the writes.
  const int total = 2 + 2 * kEach;
  // The total is 2 + 2 * 25 = 52. A lost write would leave fewer than 52 entries, and two entries
  // that didn't follow on from each other would break the chain.
  EXPECT_EQ(first.Auth("GET", "/admin/audit/verify").body,
            absl::StrCat(R"({"intact":true,"fromSeq":1,"toSeq":)", total, R"(,"checked":)", total,
                         R"(,"brokenAt":0,"problem":""})"));
}

// Entries older than EXECUTION_RETENTION go at the api's start, and the check holds from the
// oldest kept one.
TEST(ApiAuditTest, PruneByAgeKeepsTheCheckPassing) {
  const config::Config cfg = testutil::ServiceConfig("apiauditprune");
  {
    // The entries are written before the api exists, because the prune under test happens at its
    // start. The inner scope ends this connection first.
    mongo::Databases dbs = testutil::MustConnect(cfg);
    log::Logger quiet([](std::string_view) {});
    // No api has started with this config yet, so the test lays the indexes itself before it
    // appends.
    mongo::EnsureIndexes(Context(), dbs.meta_db, mongo::MetaIndexes(), quiet);
    mongo::AuditStore store(dbs.meta_db);
    // Three old entries and a fresh one, which stays whenever the prune runs.
    for (int i = 0; i < 4; ++i) {
      model::AuditEntry old;
      // The first three are dated 48 hours back and one minute apart, so their times rise with
      // their seqs and all lie well past the 24 hours kept. The fourth is dated now.
      old.at = i < 3 ? absl::Now() - absl::Hours(48) + absl::Minutes(i) : absl::Now();
      old.account = "admin";
      old.action = "update";
      old.collection = "admin_profiles";
      ASSERT_OK(store.Append(Context(), old));
    }
  }
  testutil::ApiProgram api(cfg, {{"EXECUTION_RETENTION", "24h"}});
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  // The sign-in of Ready is seq 5; the old three go.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        // Ready may return before the prune is done, so the total is polled. It goes from 5 to 2:
        // the fresh entry and the sign-in.
        Reply page = api.Auth("GET", "/admin/audit");
        return page.status == 200 && page.Num("total") == 2;
      },
      kPatience))
      << api.proc().Output();
  // The chain now starts at seq 4, whose predecessor is gone. Entries removed from the old end
  // don't count as missing, unlike the one taken from the middle in the test above.
  EXPECT_EQ(api.Auth("GET", "/admin/audit/verify").body,
            R"({"intact":true,"fromSeq":4,"toSeq":5,"checked":2,"brokenAt":0,"problem":""})");
}

}  // namespace
}  // namespace sc
