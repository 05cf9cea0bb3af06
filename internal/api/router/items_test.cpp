/*
 * Checks the mappings and writers mostly against whole JSON texts, which pins member order,
 * omitted members and escaping together. The conversions share one time form, and times are set
 * relative to a fixed request time, so no result depends on the clock. Record ids are chosen for
 * their relation to the form's mark, because that relation selects UTC or the local offset. The
 * last test runs a table of such ids through the mappings of stored records.
 */
#include "internal/api/router/items.h"

#include <gtest/gtest.h>

namespace sc::router {
namespace {

// The text must be a valid id, since the parse result is dereferenced at once. The zero id is
// therefore made with model::ObjectID() instead.
model::ObjectID ID(std::string_view hex) { return *model::ObjectID::FromHex(hex); }

const absl::Time kRequest = absl::FromUnixSeconds(1714550400);  // 2024-05-01T08:00:00Z
// The ids: a stored record's, the request's mark, and a record's created after the mark by the
// same process (same middle five bytes, counter one ahead).
constexpr char kStoredID[] = "65f0c0ffee0123456789abcd";
// An ObjectID begins with four bytes of seconds. The mark's seconds are not those of kRequest, and
// need not be, since the origin is found by comparing ids and not times.
constexpr char kMark[] = "663200000a0b0c0d0e000010";
constexpr char kCreatedID[] = "663200010a0b0c0d0e000011";
// With an offset of eight hours, 08:00:00Z is written as 16:00:00+08:00, so a time in the wrong
// form shows up in the text.
const TimeForm kForm{absl::FixedTimeZone(8 * 3600), ID(kMark)};

TEST(ItemsTest, JobItem) {
  model::JobConfig job;
  job.id = ID("65f0c0ffee0123456789abcd");
  job.name = "nightly <sync>";
  job.handler_key = "sample-handler";
  job.enabled = true;
  job.schedule_type = "cron";
  job.schedule_value = "0 3 * * *";
  job.default_params = R"({"a":1})";
  job.last_status = "idle";
  EXPECT_EQ(ToJSON(ToJobItem(job, kForm)),
            R"({"id":"65f0c0ffee0123456789abcd","name":"nightly \u003csync\u003e",)"
            R"("handlerKey":"sample-handler","enabled":true,"scheduleType":"cron",)"
            R"("scheduleValue":"0 3 * * *","defaultParams":"{\"a\":1}","lastStatus":"idle"})");

  // Stored times are UTC, also one that lies after the request's start.
  job.last_run_at = kRequest - absl::Hours(1);
  // One hour after the request began, yet written with Z: the job's id is a stored one, and that
  // alone decides.
  job.next_run_at = kRequest + absl::Hours(1);
  EXPECT_EQ(ToJSON(ToJobItem(job, kForm)),
            R"({"id":"65f0c0ffee0123456789abcd","name":"nightly \u003csync\u003e",)"
            R"("handlerKey":"sample-handler","enabled":true,"scheduleType":"cron",)"
            R"("scheduleValue":"0 3 * * *","defaultParams":"{\"a\":1}","lastStatus":"idle",)"
            R"("lastRunAt":"2024-05-01T07:00:00Z","nextRunAt":"2024-05-01T09:00:00Z"})");
}

// One execution is altered step by step, so each block relies on the fields set above it; moving a
// block changes what the later ones must expect.
TEST(ItemsTest, ExecutionItems) {
  model::JobExecution e;
  e.id = ID("65f0c0ffee0123456789abce");
  e.job_config_id = ID("65f0c0ffee0123456789abcd");
  e.trigger_type = "manual";
  e.status = "running";
  e.created_at = kRequest - absl::Seconds(2);
  JobNameMap names{{"65f0c0ffee0123456789abcd", "nightly"}};

  // Without start and finish times the item has neither member and no duration either, and the
  // empty schedule type is left out.
  EXPECT_EQ(ToJSON(ToExecutionItem(e, names, "", kForm)),
            R"({"id":"65f0c0ffee0123456789abce","jobName":"nightly","triggerType":"manual",)"
            R"("status":"running","resultSummary":""})");

  e.started_at = kRequest - absl::Seconds(2);
  e.finished_at = kRequest - absl::Seconds(1);
  e.result_summary = "manual execution succeeded";
  // The empty name map makes the job's id stand in for its name. The duration is still 0 but is
  // written, because a finish time is set, even though the status says running.
  EXPECT_EQ(ToJSON(ToExecutionItem(e, {}, "interval", kForm)),
            R"({"id":"65f0c0ffee0123456789abce","jobName":"65f0c0ffee0123456789abcd",)"
            R"("triggerType":"manual","scheduleType":"interval","status":"running",)"
            R"("startedAt":"2024-05-01T07:59:58Z","finishedAt":"2024-05-01T07:59:59Z",)"
            R"("resultSummary":"manual execution succeeded","durationMs":0})");

  // A list shows how long a finished run took and the start of its error.
  model::JobExecution failed = e;
  failed.duration_ms = 61000;
  // 199 x's and two "é" make 201 characters in 203 bytes. The first "é" is character 200 and
  // stays; the second is replaced by the ellipsis. Counting bytes instead would cut the first "é"
  // in half.
  failed.error_message = std::string(kListedErrorChars - 1, 'x') + "éé";
  const ExecutionItem listed = ToExecutionItem(failed, names, "", kForm);
  EXPECT_EQ(listed.duration_ms, 61000);
  EXPECT_EQ(listed.error_message, std::string(kListedErrorChars - 1, 'x') + "é…");
  // A text under the limit must come back without an ellipsis.
  failed.error_message = "short";
  EXPECT_EQ(ToExecutionItem(failed, names, "", kForm).error_message, "short");

  e.duration_ms = 1000;
  e.params_snapshot = R"({"a":1})";
  e.log_text = "line 1\nline 2";
  e.error_message = "boom";
  // No `now` is given, so the stored 1000 ms stand although the status is running.
  ExecutionDetailItem d = ToExecutionDetailItem(e, kForm);
  EXPECT_EQ(d.schedule_type, "") << "filled in from the job afterwards";
  EXPECT_EQ(ToJSON(d),
            R"({"id":"65f0c0ffee0123456789abce","jobConfigId":"65f0c0ffee0123456789abcd",)"
            R"("triggerType":"manual","status":"running","paramsSnapshot":"{\"a\":1}",)"
            R"("startedAt":"2024-05-01T07:59:58Z","finishedAt":"2024-05-01T07:59:59Z",)"
            R"("durationMs":1000,"resultSummary":"manual execution succeeded",)"
            R"("errorMessage":"boom","logText":"line 1\nline 2",)"
            R"("createdAt":"2024-05-01T07:59:58Z"})");

  // A running run shows how long it has run so far, its progress and (at its end) its counts.
  e.progress.text = R"({"done":3,"total":9,"unit":"objects","rate":1.5})";
  e.result.text = R"({"migrated":3})";
  // With `now` given, the time since the start replaces the stored 1000 ms. The finish time set
  // earlier does not matter here: only the status and the start are looked at.
  d = ToExecutionDetailItem(e, kForm, *e.started_at + absl::Milliseconds(4321));
  EXPECT_EQ(d.duration_ms, 4321);
  std::string live = ToJSON(d);
  // The fragment runs from logText to createdAt, so it pins the place of both members as well as
  // their form as nested objects instead of quoted text.
  EXPECT_NE(live.find(R"("logText":"line 1\nline 2",)"
                      R"("progress":{"done":3,"total":9,"unit":"objects","rate":1.5},)"
                      R"("result":{"migrated":3},"createdAt")"),
            std::string::npos)
      << live;
  // Only the status changes: nine seconds have passed by the given time, but the stored duration
  // is kept.
  e.status = "success";
  EXPECT_EQ(ToExecutionDetailItem(e, kForm, *e.started_at + absl::Seconds(9)).duration_ms, 1000)
      << "a finished run keeps its duration";
  // Cleared so that logFile is followed directly by createdAt, as the last search below expects.
  e.progress = {};
  e.result = {};

  // The zero id must be written as an empty string, not left out and not as a row of zeros.
  e.job_config_id = model::ObjectID();
  e.log_file = "65f0c0ffee0123456789abce.log";
  d = ToExecutionDetailItem(e, kForm);
  // Plays the part of the caller, which adds the schedule type after the mapping.
  d.schedule_type = "cron";
  const std::string json = ToJSON(d);
  EXPECT_NE(json.find(R"("jobConfigId":"","triggerType":"manual","scheduleType":"cron",)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("logFile":"65f0c0ffee0123456789abce.log","createdAt")"), std::string::npos)
      << json;
}

TEST(ItemsTest, Envelopes) {
  // An empty list still answers with an array and a total of 0, so clients need no special case.
  EXPECT_EQ(ListJSON(std::vector<JobItem>{}), R"({"list":[],"total":0})");
  std::vector<HandlerItem> handlers{{"a", "A", "first", {}}, {"b", "B", "second", {}}};
  EXPECT_EQ(HandlerListJSON(handlers),
            R"({"list":[{"key":"a","name":"A","description":"first","params":[]},)"
            R"({"key":"b","name":"B","description":"second","params":[]}]})");
  // The same handlers through the general list template differ only in the closing total.
  EXPECT_EQ(ListJSON(handlers),
            R"({"list":[{"key":"a","name":"A","description":"first","params":[]},)"
            R"({"key":"b","name":"B","description":"second","params":[]}],"total":2})");
  EXPECT_EQ(ToJSON(RunJobResponse{"65f0c0ffee0123456789abce", "failed", "manual execution failed",
                                  "handler x not found"}),
            R"({"executionID":"65f0c0ffee0123456789abce","status":"failed",)"
            R"("resultSummary":"manual execution failed","errorMessage":"handler x not found"})");
}

// Counts of 0 are written all the same; only the last execution's time is left out while empty.
TEST(ItemsTest, Dashboard) {
  DashboardOverviewResponse d;
  d.job_total = 3;
  d.admin_user_total = 1;
  EXPECT_EQ(
      ToJSON(d),
      R"({"jobTotal":3,"enabledJobTotal":0,"executionToday":0,"failedToday":0,)"
      R"("failedJobTotal":0,"adminUserTotal":1,"systemConfigTotal":0,"recentExecutions":[]})");
  d.last_execution_at = "2024-05-01T07:59:58Z";
  // The values follow the declaration order of ExecutionItem, so a field added in the middle of
  // that struct must be added here too. The nullopt is the duration and the 0 the attempt; both
  // are left out of the expected text.
  d.recent_executions.push_back(
      {"i", "j", "manual", "", "success", "", "", "s", std::nullopt, "", 0, "", {}});
  EXPECT_EQ(ToJSON(d),
            R"({"jobTotal":3,"enabledJobTotal":0,"executionToday":0,"failedToday":0,)"
            R"("lastExecutionAt":"2024-05-01T07:59:58Z","failedJobTotal":0,"adminUserTotal":1,)"
            R"("systemConfigTotal":0,"recentExecutions":[{"id":"i","jobName":"j",)"
            R"("triggerType":"manual","status":"success","resultSummary":"s"}]})");
}

// The records are given hashes on purpose: with empty ones, a writer that leaked the field could
// pass unnoticed.
TEST(ItemsTest, AccountsNeverCarryTheHash) {
  model::AdminProfile p;
  p.id = ID("65f0c0ffee0123456789abcd");
  p.account = "admin";
  p.nickname = "调度管理员";
  p.remark = "default admin profile";
  p.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  p.created_at = kRequest - absl::Hours(24);
  p.updated_at = kRequest;
  // kSetNow moves only the update time to the local offset. The creation time stays in UTC,
  // because the id is a stored record's.
  const std::string profile = ToJSON(ToProfileItem(p, kForm, TimeOrigin::kSetNow));
  EXPECT_EQ(profile,
            R"({"id":"65f0c0ffee0123456789abcd","account":"admin","nickname":"调度管理员",)"
            R"("avatar":"","remark":"default admin profile","createdAt":"2024-04-30T08:00:00Z",)"
            R"("updatedAt":"2024-05-01T16:00:00+08:00"})");

  model::AdminUser u;
  // This id counts as created during the request, so both times below are local although no
  // kSetNow is passed.
  u.id = ID(kCreatedID);
  u.account = "ops";
  u.status = "disabled";
  u.role = "super_admin";
  u.password_hash = "0123";
  u.created_at = u.updated_at = kRequest;
  // The expiry is a ready string and passes through unchanged, which is why it ends in Z beside
  // two local times.
  LoginResponse<AdminUserItem> login{ToAdminUserItem(u, kForm), "tok.en", "2024-05-01T20:00:00Z"};
  EXPECT_EQ(ToJSON(login),
            R"({"id":"663200010a0b0c0d0e000011","account":"ops","nickname":"","status":"disabled",)"
            R"("role":"super_admin",)"
            R"("remark":"","createdAt":"2024-05-01T16:00:00+08:00",)"
            R"("updatedAt":"2024-05-01T16:00:00+08:00","token":"tok.en",)"
            R"("expiresAt":"2024-05-01T20:00:00Z"})");
  for (const std::string& json : {profile, ToJSON(login)}) {
    EXPECT_EQ(json.find("argon2"), std::string::npos);
    // The first letter is left off so that the member would be found with either a small or a
    // capital P.
    EXPECT_EQ(json.find("asswordHash"), std::string::npos);
  }
}

TEST(ItemsTest, Settings) {
  model::SystemConfig c;
  c.id = ID("65f0c0ffee0123456789abcd");
  c.key = "site.name";
  c.title = "Site";
  c.value = "a&b";
  c.value_type = "string";
  c.enabled = true;
  c.created_at = c.updated_at = kRequest - absl::Seconds(1);
  EXPECT_EQ(ToJSON(ToSystemConfigItem(c, kForm)),
            R"({"id":"65f0c0ffee0123456789abcd","key":"site.name","title":"Site",)"
            R"("value":"a\u0026b","valueType":"string","description":"","enabled":true,)"
            R"("createdAt":"2024-05-01T07:59:59Z","updatedAt":"2024-05-01T07:59:59Z"})");

  model::GlobalConfig g;
  g.id = ID("65f0c0ffee0123456789abcd");
  g.key = "scheduler";
  // Line breaks and quotes are escaped, which shows that the config travels as one string with its
  // layout kept. The id and key set above do not appear in the answer.
  g.config = "{\n  \"maxConcurrentJobs\": 5\n}";
  g.updated_at = kRequest;
  EXPECT_EQ(ToJSON(ToGlobalConfigItem(g, kForm, TimeOrigin::kSetNow)),
            R"({"config":"{\n  \"maxConcurrentJobs\": 5\n}","updatedBy":"",)"
            R"("updatedAt":"2024-05-01T16:00:00+08:00"})");
}

// Whether a time is written as stored (UTC) or as set during the request (local offset) follows
// where it came from, never how it compares with the request's start.
TEST(ItemsTest, TimesFollowTheirOrigin) {
  // One time lies on each side of the request's start. A rule that compared times would write this
  // one local and the other in UTC in every row, and so fail most of the table.
  const absl::Time after = kRequest + absl::Minutes(5);  // later than the request began
  const absl::Time before = kRequest - absl::Hours(1);
  constexpr char kAfterUTC[] = "2024-05-01T08:05:00Z";
  constexpr char kAfterLocal[] = "2024-05-01T16:05:00+08:00";
  constexpr char kBeforeUTC[] = "2024-05-01T07:00:00Z";
  constexpr char kBeforeLocal[] = "2024-05-01T15:00:00+08:00";
  struct Case {
    std::string name;
    std::string id;
    TimeOrigin updated;
    std::string want_created;
    std::string want_updated;
  };
  // The third row needs no kSetNow, since its id comes after the mark from the same process. The
  // fourth has the same seconds and counter but differs in the fifth middle byte, 0f against 0e.
  // The fifth shares those bytes but is one second and one count before the mark. Both must read
  // as stored.
  const Case cases[] = {
      {"read back", kStoredID, TimeOrigin::kStored, kBeforeUTC, kAfterUTC},
      {"update stamped now", kStoredID, TimeOrigin::kSetNow, kBeforeUTC, kAfterLocal},
      {"created during the request", kCreatedID, TimeOrigin::kStored, kBeforeLocal, kAfterLocal},
      {"an id of another process", "663200010a0b0c0d0f000011", TimeOrigin::kStored, kBeforeUTC,
       kAfterUTC},
      {"an id minted before the mark", "6631ffff0a0b0c0d0e00000f", TimeOrigin::kStored, kBeforeUTC,
       kAfterUTC},
      {"the zero id", "", TimeOrigin::kStored, kBeforeUTC, kAfterUTC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text in the table stands for the zero id, which ID() is not asked to parse.
    const model::ObjectID id = c.id.empty() ? model::ObjectID() : ID(c.id);

    model::AdminProfile p;
    p.id = id;
    p.created_at = before;
    p.updated_at = after;
    // Each mapping that takes `updated` gets the row's value, so the record types are held to the
    // same rule.
    ProfileItem pi = ToProfileItem(p, kForm, c.updated);
    EXPECT_EQ(pi.createdAt(), c.want_created);
    EXPECT_EQ(pi.updatedAt(), c.want_updated);

    model::AdminUser u;
    u.id = id;
    u.created_at = before;
    u.updated_at = after;
    AdminUserItem ui = ToAdminUserItem(u, kForm, c.updated);
    EXPECT_EQ(ui.createdAt(), c.want_created);
    EXPECT_EQ(ui.updatedAt(), c.want_updated);

    model::SystemConfig sc;
    sc.id = id;
    sc.created_at = before;
    sc.updated_at = after;
    SystemConfigItem si = ToSystemConfigItem(sc, kForm, c.updated);
    EXPECT_EQ(si.createdAt(), c.want_created);
    EXPECT_EQ(si.updatedAt(), c.want_updated);

    model::GlobalConfig g;
    g.id = id;
    g.updated_at = after;
    // Only the update time is compared, as this answer has no creation time.
    EXPECT_EQ(ToGlobalConfigItem(g, kForm, c.updated).updatedAt(), c.want_updated);

    // Jobs and executions are never stamped by the request that answers them; only one created
    // during it would carry the local offset.
    if (c.updated == TimeOrigin::kStored) {
      // In these rows the id alone decides the offset, so the wanted texts fit any time of the
      // record: the last run takes the earlier time and the next run the later one. The kSetNow
      // row is skipped because these mappings take no such argument.
      model::JobConfig job;
      job.id = id;
      job.last_run_at = before;
      job.next_run_at = after;
      JobItem ji = ToJobItem(job, kForm);
      EXPECT_EQ(ji.lastRunAt(), c.want_created);
      EXPECT_EQ(ji.nextRunAt(), c.want_updated);

      model::JobExecution e;
      e.id = id;
      e.created_at = before;
      e.started_at = before;
      e.finished_at = after;
      const ExecutionDetailItem d = ToExecutionDetailItem(e, kForm);
      EXPECT_EQ(d.created_at, c.want_created);
      EXPECT_EQ(d.started_at, c.want_created);
      EXPECT_EQ(d.finished_at, c.want_updated);
      // The list form must agree with the detail form on the same finish time.
      EXPECT_EQ(ToExecutionItem(e, {}, "", kForm).finished_at, c.want_updated);
    }
  }
}

}  // namespace
}  // namespace sc::router
