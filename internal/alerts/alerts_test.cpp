// The rules of outcome alerts, the web hook's signature and body, the mail message, the channel
// checks, the back-off, and sends to a receiver of the test's own.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/alerts/channel.h"
#include "internal/alerts/deliverer.h"
#include "internal/alerts/job_rules.h"
#include "internal/alerts/outcome_alerts.h"
#include "internal/alerts/rules.h"
#include "internal/alerts/webhook_receiver_test_util.h"
#include "pkg/json/json.h"

namespace sc::alerts {
namespace {

// Each call makes a new id, so two runs built here have different event keys even with the same
// status and error.
model::JobExecution Finished(const std::string& status, const std::string& error) {
  model::JobExecution e;
  e.id = model::ObjectID::New();
  e.trigger_type = "schedule";
  e.status = status;
  e.error_message = error;
  return e;
}

// Checks which alert, if any, follows from a run's status, its error text and the job's status
// before the run. A timeout or a stop is told from a plain failure by the wording of the error, so
// "run timed out after 1s" is a timeout while "the run timed out" is an ordinary failure. A
// success raises an alert only after "failed", not after "success" or "idle".
TEST(OutcomeAlertTest, RaisesTheAlertOfEachOutcome) {
  struct Case {
    const char* name;
    // Empty braces mean the default rules, with both switches on; a pair gives on_failure and then
    // on_recovery.
    OutcomeRules rules;
    const char* status;
    const char* error;
    const char* previous;
    const char* kind;  // nullptr: no alert
    const char* text_part;
  } cases[] = {
      {"failure", {}, "failed", "boom", "success", model::kAlertRunFailed, "failed: boom"},
      {"timeout",
       {},
       "failed",
       "run timed out after 1s",
       "idle",
       model::kAlertRunTimedOut,
       "timed out"},
      {"stop",
       {},
       "failed",
       "run stopped: the worker is shutting down",
       "success",
       model::kAlertRunStopped,
       "was stopped"},
      {"a handler's own words are a failure",
       {},
       "failed",
       "the run timed out",
       "success",
       model::kAlertRunFailed,
       "failed"},
      {"recovery", {}, "success", "", "failed", model::kAlertJobRecovered, "recovered"},
      {"success after success", {}, "success", "", "success", nullptr, ""},
      {"first success", {}, "success", "", "idle", nullptr, ""},
      {"failures switched off", {false, true}, "failed", "boom", "failed", nullptr, ""},
      {"recoveries switched off", {true, false}, "success", "", "failed", nullptr, ""},
      {"still running", {}, "running", "", "failed", nullptr, ""},
  };
  model::JobConfig job = model::NewJobConfig("nightly", "sample-handler");
  job.id = model::ObjectID::New();
  // A fixed time lets next_attempt_at be compared exactly below.
  const absl::Time now = absl::FromUnixSeconds(1700000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::JobExecution exec = Finished(c.status, c.error);
    auto alert = OutcomeAlert(c.rules, exec, job, c.previous, now);
    if (c.kind == nullptr) {
      EXPECT_FALSE(alert.has_value());
      continue;
    }
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, c.kind);
    // Every kind of failure is the run's one failure event.
    const bool recovery = std::string_view(c.kind) == model::kAlertJobRecovered;
    EXPECT_EQ(alert->key, absl::StrCat(exec.id.Hex(), ":", recovery ? c.kind : "run_failed"));
    EXPECT_EQ(alert->job_config_id, job.id);
    EXPECT_EQ(alert->execution_id, exec.id);
    EXPECT_EQ(alert->status, model::kAlertPending);
    // A new alert is due at once; no waiting time is added when it is made.
    EXPECT_EQ(alert->next_attempt_at, now);
    EXPECT_TRUE(absl::StrContains(alert->text, "\"nightly\"")) << alert->text;
    EXPECT_TRUE(absl::StrContains(alert->text, c.text_part)) << alert->text;
  }
}

// A member missing from the job's text keeps its default: {"onFailure":false} over the defaults
// leaves recovery on. An empty text, null and {} override nothing, while an array, a wrongly typed
// member or a duration that is not positive refuses the whole text.
TEST(JobRulesTest, AJobsMembersOverrideTheDefaults) {
  struct Case {
    const char* text;
    OutcomeRules defaults;
    bool on_failure;
    bool on_recovery;
    std::optional<absl::Duration> missed_after;
    const char* error;  // "" when it parses
  } cases[] = {
      {"", {}, true, true, std::nullopt, ""},
      {"null", {false, false}, false, false, std::nullopt, ""},
      {"{}", {false, true}, false, true, std::nullopt, ""},
      {R"({"onFailure":false})", {}, false, true, std::nullopt, ""},
      {R"({"onRecovery":true,"onFailure":true})", {false, false}, true, true, std::nullopt, ""},
      {R"({"missedAfter":"5m"})", {}, true, true, absl::Minutes(5), ""},
      {R"({"missedAfter":"0s"})", {}, true, true, std::nullopt, "not a positive duration"},
      {R"({"missedAfter":"soon"})", {}, true, true, std::nullopt, "not a positive duration"},
      {R"({"onFailure":"yes"})", {}, true, true, std::nullopt, "alerts: "},
      {"[1]", {}, true, true, std::nullopt, "alerts: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = ParseJobRules(c.text, c.defaults);
    if (*c.error != '\0') {
      ASSERT_FALSE(rules.ok());
      EXPECT_TRUE(absl::StrContains(rules.error().message(), c.error)) << rules.error().message();
      // A refused text yields no rules, so the expected values in those rows are placeholders and
      // are not compared.
      continue;
    }
    ASSERT_TRUE(rules.ok()) << rules.error().message();
    EXPECT_EQ(rules->outcome.on_failure, c.on_failure);
    EXPECT_EQ(rules->outcome.on_recovery, c.on_recovery);
    // missed_after stays empty unless the job's text sets it.
    EXPECT_EQ(rules->missed_after, c.missed_after);
  }
}

// An outbox that refuses the first `failures` writes.
class FlakyOutbox final : public store::AlertEnqueuer {
 public:
  explicit FlakyOutbox(int failures) : failures_(failures) {}
  // The interface makes Enqueue const, which is why the members it changes are mutable.
  Result<bool> Enqueue(const Context&, const model::AlertEntry& entry) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Each refusal uses up one failure: with 2, the first and second calls fail and the third is
    // stored.
    if (failures_ > 0) {
      --failures_;
      return Error::New("server selection timeout");
    }
    // Keys are kept without removing duplicates, so a second write of one event would show up in
    // the tests.
    keys_.push_back(entry.key);
    return true;
  }
  std::vector<std::string> keys() const {
    // The lock covers the copy that is returned, so the caller's list does not change under later
    // writes.
    std::lock_guard<std::mutex> lock(mu_);
    return keys_;
  }

 private:
  mutable std::mutex mu_;
  mutable int failures_;
  mutable std::vector<std::string> keys_;
};

// A run fails once: its failure told before the outcome ("timed out") and the same run marked
// failed later, after its runner died, share one key, so the second write is a no-op.
TEST(OutcomeAlertsTest, OneFailureAlertPerRunWhateverItsKind) {
  // One run is used for all the keys, since the key is built from the run's id.
  const model::JobExecution run = Finished("failed", "x");
  const std::string key = EventKey(run, model::kAlertRunFailed);
  EXPECT_EQ(EventKey(run, model::kAlertRunTimedOut), key);
  EXPECT_EQ(EventKey(run, model::kAlertRunStopped), key);
  EXPECT_NE(EventKey(run, model::kAlertJobRecovered), key);
}

TEST(OutcomeAlertsTest, AWriteIsTriedAgainOverAShortOutageAndAJobsRulesApply) {
  // Declared before the logger, whose sink refers to it and must not outlive it.
  std::vector<std::string> lines;
  auto logger = std::make_shared<log::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  // Two refusals mean that Record has to try at least three times before the key is stored.
  auto outbox = std::make_shared<FlakyOutbox>(2);
  // Record is handed the job itself, so this test needs no job reader, and it passes null metrics.
  OutcomeAlerts alerts(outbox, nullptr, OutcomeRules{}, logger, nullptr);
  model::JobConfig job = model::NewJobConfig("nightly", "sample-handler");
  job.id = model::ObjectID::New();
  const model::JobExecution failed = Finished("failed", "boom");
  alerts.Record(Context(), failed, job);
  EXPECT_EQ(outbox->keys(), std::vector<std::string>{EventKey(failed, model::kAlertRunFailed)});
  // A write that succeeds on a later try logs nothing about the earlier ones.
  EXPECT_TRUE(lines.empty());

  // The job's own text wins over the OutcomeRules given to the constructor, where failures are on.
  job.alerts = R"({"onFailure":false})";
  // This is a new run with a new key, so a wrongly raised alert would make the list two long.
  alerts.Record(Context(), Finished("failed", "boom"), job);
  EXPECT_EQ(outbox->keys().size(), 1U) << "a job whose rules switch failures off raised one";
}

TEST(WebhookTest, SignsTimestampAndBody) {
  // Computed apart from this code: HMAC-SHA256 under "topsecret" of `1700000000.{"a":1}`.
  EXPECT_EQ(WebhookSignature("topsecret", "1700000000", R"({"a":1})"),
            "sha256=6a939b0c71853d606167625a15168ee9188c6a511c773ef4f42d307f3849e50f");
  // This check and the next change one input each, the secret and then the timestamp, to show that
  // both enter the signature.
  EXPECT_NE(WebhookSignature("other", "1700000000", R"({"a":1})"),
            WebhookSignature("topsecret", "1700000000", R"({"a":1})"));
  EXPECT_NE(WebhookSignature("topsecret", "1700000001", R"({"a":1})"),
            WebhookSignature("topsecret", "1700000000", R"({"a":1})"));
}

// The sample shared by the body, mail and send tests. Its key and creation time are fixed so that
// they can be compared, and a count of 3 exercises the wording for grouped alerts.
model::AlertEntry SomeAlert() {
  model::AlertEntry e;
  e.key = "65a0c0ffee0000000000abcd:run_failed";
  e.kind = model::kAlertRunFailed;
  e.job_config_id = model::ObjectID::New();
  // Copied unchanged into a Subject line, this name would begin a Bcc header of its own.
  e.job_name = "nightly\r\nBcc: someone";
  e.execution_id = model::ObjectID::New();
  e.text = "a schedule run of job \"nightly\" failed: boom";
  e.count = 3;
  e.created_at = absl::FromUnixSeconds(1700000000);
  return e;
}

TEST(WebhookTest, BodyNamesTheAlert) {
  const model::AlertEntry e = SomeAlert();
  // The body is parsed rather than compared as text, so member order does not matter, but the line
  // break in the job's name must have been escaped for this to succeed.
  auto v = json::Parse(AlertBody(e));
  ASSERT_TRUE(v.ok());
  const json::Object& o = v->as_object();
  EXPECT_EQ(o.Find("id")->as_string(), e.key);
  EXPECT_EQ(o.Find("kind")->as_string(), "run_failed");
  EXPECT_EQ(o.Find("jobId")->as_string(), e.job_config_id.Hex());
  EXPECT_EQ(o.Find("executionId")->as_string(), e.execution_id.Hex());
  EXPECT_EQ(o.Find("count")->as_number(), 3);
  // 1700000000 seconds after the epoch in UTC; the milliseconds are written even when they are
  // zero.
  EXPECT_EQ(o.Find("createdAt")->as_string(), "2023-11-14T22:13:20.000Z");
}

TEST(MailTest, MessageHasOneHeaderPerLineAndSaysHowMany) {
  const std::string m = MailMessage(SomeAlert(), "cron@example.com", "a@example.com, b@example.com",
                                    absl::FromUnixSeconds(1700000000));
  // The first blank line ends the headers, so `head` holds them without the final line break and
  // the rest is the body.
  const size_t end = m.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = m.substr(0, end);
  // CR and LF each become a space, hence the two spaces before "Bcc".
  EXPECT_TRUE(absl::StrContains(head,
                                "\r\nSubject: [scheduler] run_failed: nightly  Bcc: someone"
                                " (3 alerts)"))
      << head;
  // The word itself stays in the subject, so the check is that no line begins with it.
  EXPECT_FALSE(absl::StrContains(head, "\r\nBcc:")) << head;
  EXPECT_TRUE(absl::StrContains(head, "Date: Tue, 14 Nov 2023 22:13:20 +0000")) << head;
  // The subject counts all 3 alerts, while the body says 2 more because its text already tells of
  // one.
  EXPECT_TRUE(absl::StrContains(m.substr(end), "2 more alerts")) << m;
}

// ChannelProblem judges only the channel's fields, so these addresses are not contacted. The
// scheme may be in capitals, a mail url may leave out its port, and a recipient list of only
// commas and spaces counts as empty.
TEST(ChannelTest, ProblemsOfStoredChannels) {
  struct Case {
    const char* kind;
    const char* url;
    const char* from;
    const char* to;
    const char* problem;  // "" when usable
  } cases[] = {
      {"webhook", "https://hooks.example.com/x", "", "", ""},
      {"webhook", "HTTP://127.0.0.1:1/x", "", "", ""},
      {"webhook", "ftp://example.com/x", "", "", "http:// or https://"},
      {"webhook", "file:///etc/passwd", "", "", "http:// or https://"},
      {"mail", "smtp://127.0.0.1:25", "a@b", "c@d", ""},
      {"mail", "smtps://mail.example.com", "a@b", "c@d, e@f", ""},
      {"mail", "http://mail.example.com", "a@b", "c@d", "smtp:// or smtps://"},
      {"mail", "smtp://127.0.0.1:25", "", "c@d", "mailFrom"},
      {"mail", "smtp://127.0.0.1:25", "a@b", " , ", "mailTo"},
      {"sms", "https://x", "", "", "kind must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.kind, " ", c.url));
    model::AlertChannel ch;
    ch.kind = c.kind;
    ch.url = c.url;
    ch.mail_from = c.from;
    ch.mail_to = c.to;
    const std::string problem = ChannelProblem(ch);
    // Handled apart because every string contains the empty one, so the check below would pass for
    // any problem.
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_TRUE(absl::StrContains(problem, c.problem)) << problem;
    }
  }
}

// The delay is the first wait times 2 to the power of round - 1, capped at 24 hours. Round 12
// gives 30 * 2048 = 61440 seconds, still under the day's 86400; round 13 would give 122880 and is
// capped. Round 1000 shows that the doubling does not overflow.
TEST(RetryDelayTest, DoublesUpToADay) {
  struct Case {
    int64_t round;
    absl::Duration want;
  } cases[] = {
      {1, absl::Seconds(30)},        {2, absl::Seconds(60)},         {3, absl::Seconds(120)},
      {10, absl::Seconds(30 * 512)}, {12, absl::Seconds(30 * 2048)}, {13, absl::Hours(24)},
      {20, absl::Hours(24)},         {1000, absl::Hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round);
    EXPECT_EQ(RetryDelay(absl::Seconds(30), c.round), c.want);
  }
}

TEST(WebhookTest, SendsSignedAndSaysWhatThePeerAnswered) {
  testing::WebhookReceiver receiver;
  model::AlertChannel ch;
  ch.kind = kWebhook;
  ch.url = receiver.url();
  ch.secret = "s3cr3t";
  const model::AlertEntry e = SomeAlert();
  // Differs from the alert's created_at, so the timestamp check below proves that the time of the
  // send is used.
  const absl::Time now = absl::FromUnixSeconds(1700000123);

  Delivery ok = Send(ch, e, now);
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.answer, "200 taken");
  // Ends the test if nothing arrived, because the first request is indexed next.
  ASSERT_EQ(receiver.Got().size(), 1U);
  const auto got = receiver.Got()[0];
  EXPECT_EQ(got.timestamp, "1700000123");
  EXPECT_EQ(got.idempotency_key, e.key);
  EXPECT_EQ(got.body, AlertBody(e));
  // Computed over the timestamp and body as received, the way a receiver checks a signature.
  EXPECT_EQ(got.signature, WebhookSignature("s3cr3t", got.timestamp, got.body));

  // An answer outside 2xx is a failed delivery with `answer` filled and `error` empty; `error` is
  // for sends that got no HTTP answer.
  receiver.SetStatus(503);
  Delivery refused = Send(ch, e, now);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.answer, "503 taken");
  EXPECT_EQ(refused.error, "");
}

TEST(WebhookTest, UnreachablePeerIsAnError) {
  model::AlertChannel ch;
  ch.kind = kWebhook;
  // Port 1 on loopback: nothing listens there, so the connection is refused at once.
  ch.url = "http://127.0.0.1:1/hook";
  // With no HTTP answer, `answer` stays empty and the reason is in `error`.
  Delivery d = Send(ch, SomeAlert(), absl::Now());
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.answer, "");
  EXPECT_FALSE(d.error.empty());

  // This url is refused by the channel check inside Send before a transfer begins, so the error
  // carries that check's words.
  ch.url = "ftp://127.0.0.1/x";
  d = Send(ch, SomeAlert(), absl::Now());
  EXPECT_FALSE(d.ok);
  EXPECT_TRUE(absl::StrContains(d.error, "http://")) << d.error;
}

}  // namespace
}  // namespace sc::alerts
