// Alerts through the api binary: channels managed over the API with their secrets masked, the
// test action answering what a receiver of the test's own said, and a failed manual run's alert
// delivered by the api itself with its history readable.
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "internal/alerts/channel.h"
#include "internal/alerts/webhook_receiver_test_util.h"
#include "internal/testutil/http.h"
#include "pkg/json/json.h"

namespace sc {
namespace {

constexpr absl::Duration kPatience = absl::Seconds(180);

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

}  // namespace
}  // namespace sc
