// Alerts through the api binary: channels managed over the API with their secrets masked, the
// test action answering what a receiver of the test's own said, and a failed manual run's alert
// delivered by the api itself with its history readable.
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/alerts/channel.h"
#include "internal/alerts/webhook_receiver_test_util.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/http.h"
#include "internal/testutil/testutil.h"
#include "pkg/json/json.h"

namespace sc {
namespace {

constexpr absl::Duration kPatience = absl::Seconds(180);

// Registers `receiver` as a web-hook channel of `api`; the answer's status.
int AddReceiver(const testutil::ApiProgram& api, const alerts::testing::WebhookReceiver& receiver) {
  return api
      .Auth("POST", "/admin/alerts/channels",
            absl::StrCat(R"({"name":"r","kind":"webhook","url":")", receiver.url(),
                         R"(","secret":"s"})"))
      .status;
}

TEST(ApiAlertsTest, ChannelsTestSendsAndManualRunAlerts) {
  alerts::testing::WebhookReceiver receiver;
  testutil::ApiProgram api(testutil::ServiceConfig("apialerts"), {{"ALERTS_GROUP_WINDOW", "0s"}});
  ASSERT_TRUE(api.Ready()) << api.proc().Output();

  const std::string hook = absl::StrCat(R"({"name":"receiver","kind":"webhook","url":")",
                                        receiver.url(), R"(","secret":"hook-secret"})");
  testutil::Reply created = api.Auth("POST", "/admin/alerts/channels", hook);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Str("secret"), "******");
  EXPECT_EQ(created.body.find("hook-secret"), std::string::npos) << created.body;
  const std::string id = created.Str("id");

  // Sent back masked, the secret stays the stored one: the test send is signed with it.
  testutil::Reply renamed = api.Auth(
      "PUT", "/admin/alerts/channels/" + id,
      R"({"name":"renamed","kind":"webhook","url":")" + receiver.url() + R"(","secret":"******"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Str("name"), "renamed");
  testutil::Reply tested = api.Auth("POST", "/admin/alerts/channels/" + id + "/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.Str("answer"), "200 taken");
  ASSERT_EQ(receiver.Got().size(), 1U);
  const auto test_send = receiver.Got()[0];
  EXPECT_EQ(test_send.signature,
            alerts::WebhookSignature("hook-secret", test_send.timestamp, test_send.body));
  receiver.SetStatus(502);
  tested = api.Auth("POST", "/admin/alerts/channels/" + id + "/test");
  EXPECT_EQ(tested.Str("answer"), "502 taken");
  receiver.SetStatus(200);

  testutil::Reply listed = api.Auth("GET", "/admin/alerts/channels");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("hook-secret"), std::string::npos) << listed.body;

  // A manual run of a handler nobody registered fails; its alert comes from the api.
  testutil::Reply job = api.Auth("POST", "/admin/scheduler/jobs",
                                 R"({"name":"broken","handlerKey":"no-such-handler",)"
                                 R"("scheduleType":"manual"})");
  ASSERT_EQ(job.status, 201) << job.body;
  testutil::Reply run = api.Auth("POST", "/admin/scheduler/jobs/" + job.Str("id") + "/run", "{}");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string key = absl::StrCat(run.Str("executionID"), ":run_failed");
  ASSERT_TRUE(
      testutil::Eventually([&] { return receiver.AnsweredByKey().count(key) == 1; }, kPatience))
      << api.proc().Output();

  testutil::Reply history = api.Auth("GET", "/admin/alerts/" + key + "/attempts");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.Num("total"), 1);
  testutil::Reply alerts_of_job = api.Auth("GET", "/admin/alerts?jobId=" + job.Str("id"));
  ASSERT_EQ(alerts_of_job.status, 200) << alerts_of_job.body;
  const json::Value list = alerts_of_job.JSON().as_object().Find("list")->as_array();
  ASSERT_EQ(list.as_array().size(), 1U);
  EXPECT_EQ(list.as_array()[0].as_object().Find("status")->as_string(), "sent");
  EXPECT_EQ(list.as_array()[0].as_object().Find("kind")->as_string(), "run_failed");

  EXPECT_EQ(api.Auth("DELETE", "/admin/alerts/channels/" + id).status, 200);
  EXPECT_EQ(api.Auth("DELETE", "/admin/alerts/channels/" + id).status, 404);
}

// With no worker running at all, the api itself notices a job that missed its run; a job whose
// own rules switch failures off raises nothing for a failed run; rules that cannot be read are
// refused.
TEST(ApiAlertsTest, MissedRunsFromTheApiAndEachJobsOwnRules) {
  alerts::testing::WebhookReceiver receiver;
  testutil::ApiProgram api(testutil::ServiceConfig("apimissed"),
                           {{"ALERTS_GROUP_WINDOW", "0s"}, {"ALERTS_EVALUATE_EVERY", "1s"}});
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  ASSERT_EQ(AddReceiver(api, receiver), 201);

  EXPECT_EQ(api.Auth("POST", "/admin/scheduler/jobs",
                     R"({"name":"bad","handlerKey":"x","scheduleType":"manual",)"
                     R"("alerts":{"missedAfter":"soon"}})")
                .status,
            400);
  testutil::Reply quiet = api.Auth("POST", "/admin/scheduler/jobs",
                                   R"({"name":"quiet","handlerKey":"no-such-handler",)"
                                   R"("scheduleType":"manual","alerts":{"onFailure":false}})");
  ASSERT_EQ(quiet.status, 201) << quiet.body;
  EXPECT_EQ(quiet.JSON().as_object().Find("alerts")->as_object().Find("onFailure")->as_bool(),
            false);
  testutil::Reply run = api.Auth("POST", "/admin/scheduler/jobs/" + quiet.Str("id") + "/run", "{}");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.Str("status"), "failed");
  // The outbox entry is written before the outcome, so none now means none ever.
  testutil::Reply none = api.Auth("GET", "/admin/alerts?jobId=" + quiet.Str("id"));
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.Num("total"), 0) << none.body;

  testutil::Reply job = api.Auth("POST", "/admin/scheduler/jobs",
                                 R"({"name":"every second","handlerKey":"sample-handler",)"
                                 R"("enabled":true,"scheduleType":"interval","scheduleValue":"1s",)"
                                 R"("alerts":{"missedAfter":"1s"}})");
  ASSERT_EQ(job.status, 201) << job.body;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const auto& got : receiver.Got()) {
          if (absl::StrContains(got.body, R"("kind":"missed_run")") &&
              absl::StrContains(got.body, job.Str("id"))) {
            return true;
          }
        }
        return false;
      },
      kPatience))
      << api.proc().Output();
  EXPECT_EQ(receiver.Got().size(), 1U) << "the failure of a job whose rules switch it off sent one";
}

// With no worker at all, the api's own chore tells of a run still going past its job's bound
// (a run a vanished runner left, written straight into the records) and of a job that has had
// no success within its window; rules it cannot read are refused.
TEST(ApiAlertsTest, LongRunsAndSilentJobsFromTheApi) {
  alerts::testing::WebhookReceiver receiver;
  const config::Config cfg = testutil::ServiceConfig("apiwatch");
  testutil::ApiProgram api(cfg, {{"ALERTS_GROUP_WINDOW", "0s"}, {"ALERTS_EVALUATE_EVERY", "1s"}});
  ASSERT_TRUE(api.Ready()) << api.proc().Output();
  ASSERT_EQ(AddReceiver(api, receiver), 201);
  for (const char* bad :
       {R"({"longerThan":"long"})", R"({"longerThanUsual":0.5})", R"({"successWithin":"-1h"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(api.Auth("POST", "/admin/scheduler/jobs",
                       absl::StrCat(R"({"name":"bad","handlerKey":"x","scheduleType":"manual",)",
                                    R"("alerts":)", bad, "}"))
                  .status,
              400);
  }

  testutil::Reply slow = api.Auth("POST", "/admin/scheduler/jobs",
                                  R"({"name":"slow","handlerKey":"sample-handler",)"
                                  R"("scheduleType":"manual","alerts":{"longerThan":"1m"}})");
  ASSERT_EQ(slow.status, 201) << slow.body;
  mongo::Databases dbs = testutil::MustConnect(cfg);
  model::JobExecution run;
  const std::optional<model::ObjectID> slow_id = model::ObjectID::FromHex(slow.Str("id"));
  ASSERT_TRUE(slow_id.has_value());
  run.job_config_id = *slow_id;
  run.trigger_type = "manual";
  run.status = "running";
  run.runner_id = "vanished@1";
  run.created_at = absl::Now() - absl::Minutes(2);
  run.started_at = run.created_at;
  ASSERT_TRUE(mongo::JobExecutionStore(dbs.meta_db).Create(Context(), run).ok());
  mongo::Disconnect(dbs);

  testutil::Reply silent = api.Auth("POST", "/admin/scheduler/jobs",
                                    R"({"name":"silent","handlerKey":"sample-handler",)"
                                    R"("enabled":true,"scheduleType":"interval",)"
                                    R"("scheduleValue":"1h","alerts":{"successWithin":"2s"}})");
  ASSERT_EQ(silent.status, 201) << silent.body;

  auto received = [&](const std::string& kind, const std::string& id) {
    int n = 0;
    for (const auto& got : receiver.Got()) {
      n += absl::StrContains(got.body, absl::StrCat(R"("kind":")", kind, R"(")")) &&
           absl::StrContains(got.body, id);
    }
    return n;
  };
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return received("long_running", run.id.Hex()) > 0 &&
               received("no_success", silent.Str("id")) > 0;
      },
      kPatience))
      << api.proc().Output();
  // A later pass of the chore (it raised the alert of a job created after both were in) finds
  // the same run and the same silence again: nothing more is queued for them.
  testutil::Reply marker = api.Auth("POST", "/admin/scheduler/jobs",
                                    R"({"name":"marker","handlerKey":"sample-handler",)"
                                    R"("enabled":true,"scheduleType":"interval",)"
                                    R"("scheduleValue":"1h","alerts":{"successWithin":"1s"}})");
  ASSERT_EQ(marker.status, 201) << marker.body;
  ASSERT_TRUE(
      testutil::Eventually([&] { return received("no_success", marker.Str("id")) > 0; }, kPatience))
      << api.proc().Output();
  testutil::Reply listed = api.Auth("GET", "/admin/alerts?limit=500");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Num("total"), 3) << listed.body;
  EXPECT_EQ(received("long_running", run.id.Hex()), 1);
  EXPECT_EQ(received("no_success", silent.Str("id")), 1);
}

}  // namespace
}  // namespace sc
