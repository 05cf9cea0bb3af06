// The outbox and its deliverer against the test database: one entry per event, claims and their
// leases, one send per alert among several deliverers, retries and giving up, grouping, and one
// log line for a channel that keeps failing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/alerts/deliverer.h"
#include "internal/alerts/webhook_receiver_test_util.h"
#include "internal/store/mongo/alert_channel_store.h"
#include "internal/store/mongo/alert_outbox_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"

namespace sc::alerts {
namespace {

constexpr absl::Duration kPatience = absl::Seconds(60);

// Runs real stores on a database per test and keeps the log lines in memory. Tests call Pass
// themselves instead of Start, and time is a variable they set, so back-offs and windows of hours
// pass without waiting.
class DelivererTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A database of each test's own: the names must stay short.
    static int tests = 0;
    // The counter is static because a new fixture object is built for each test; a member would
    // start again at 0 and give them all the same name.
    dbs = testutil::MustConnect(testutil::ServiceConfig(absl::StrCat("alerts", ++tests)));
    outbox = mongo::NewAlertOutboxStore(dbs.meta_db);
    channels = mongo::NewAlertChannelStore(dbs.meta_db);
    // The sink can be called from several threads at once when deliverers run in parallel, hence
    // the lock here and in LinesWith.
    logger = std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
  }
  void TearDown() override { mongo::Disconnect(dbs); }

  // The fresh execution id makes the key unique, so two alerts of one job and kind are separate
  // entries. Being queued and due at the same moment, `at`, the entry can be claimed from then on.
  model::AlertEntry Alert(const model::ObjectID& job, const std::string& kind, absl::Time at) {
    model::AlertEntry e;
    e.execution_id = model::ObjectID::New();
    e.key = absl::StrCat(e.execution_id.Hex(), ":", kind);
    e.kind = kind;
    e.job_config_id = job;
    e.job_name = "nightly";
    e.text = "failed";
    e.created_at = e.next_attempt_at = at;
    return e;
  }
  model::AlertChannel Hook(const std::string& url, const std::string& name = "hook") {
    model::AlertChannel ch;
    ch.name = name;
    ch.kind = kWebhook;
    ch.url = url;
    ch.secret = "s3cr3t";
    EXPECT_OK(channels->Create(ctx, ch));
    return ch;
  }
  // The clock reads through the pointer, so a test moves time by assigning to its variable, which
  // must outlive the deliverer. Metrics are null, which the deliverer allows.
  std::unique_ptr<Deliverer> NewDeliverer(absl::Time* now, DelivererOptions options = {}) {
    options.clock = [now] { return *now; };
    return std::make_unique<Deliverer>(outbox, channels, logger, nullptr, options);
  }
  // A missing entry fails the test but still returns an empty one, so the caller's later checks
  // run without dereferencing nothing.
  model::AlertEntry Stored(const std::string& key) {
    auto got = outbox->Get(ctx, key);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : model::AlertEntry{};
  }
  size_t LinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const std::string& l : lines) n += absl::StrContains(l, part) ? 1 : 0;
    return n;
  }

  Context ctx;
  mongo::Databases dbs;
  std::shared_ptr<mongo::AlertOutboxStore> outbox;
  std::shared_ptr<mongo::AlertChannelStore> channels;
  std::shared_ptr<log::Logger> logger;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Works on the store alone, with explicit times in place of a deliverer's clock, to pin down what
// Deliver relies on: Enqueue is idempotent by key, and a claim shuts others out until its lease
// ends.
TEST_F(DelivererTest, OneEntryPerEventAndClaimsHoldUntilTheirLeaseEnds) {
  const absl::Time t0 = absl::FromUnixSeconds(1800000000);
  const model::AlertEntry e = Alert(model::ObjectID::New(), model::kAlertRunFailed, t0);
  auto first = outbox->Enqueue(ctx, e);
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  auto again = outbox->Enqueue(ctx, e);
  ASSERT_OK(again);
  EXPECT_FALSE(*again) << "a second write of the same event stored a second alert";

  auto none = outbox->Claim(ctx, t0 - absl::Seconds(1), absl::Minutes(1));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value()) << "an entry was taken before it was due";
  // The due time is inclusive: a claim at exactly t0 succeeds where one a second earlier found
  // nothing.
  auto claimed = outbox->Claim(ctx, t0, absl::Minutes(1));
  ASSERT_OK(claimed);
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->key, e.key);
  // One second short of the 60 s lease; the next claim, at exactly 60 s, succeeds, so the lease's
  // end is inclusive too.
  auto held = outbox->Claim(ctx, t0 + absl::Seconds(59), absl::Minutes(1));
  ASSERT_OK(held);
  EXPECT_FALSE(held->has_value()) << "a claimed entry was taken again within its lease";

  // The first claimer died: past its lease another takes the entry, and the first can no
  // longer finish it.
  auto retaken = outbox->Claim(ctx, t0 + absl::Minutes(1), absl::Minutes(1));
  ASSERT_OK(retaken);
  ASSERT_TRUE(retaken->has_value());
  EXPECT_NE((*retaken)->claim, (*claimed)->claim);
  // This copy still carries the first claim, which no longer matches the stored one, so Finish
  // answers false and leaves the status pending. Deliver logs that same answer as a lost claim.
  model::AlertEntry late = **claimed;
  late.status = model::kAlertSent;
  auto finished = outbox->Finish(ctx, late, {});
  ASSERT_OK(finished);
  EXPECT_FALSE(*finished);
  EXPECT_EQ(Stored(e.key).status, model::kAlertPending);
  auto mine = outbox->Finish(ctx, **retaken, {});
  ASSERT_OK(mine);
  EXPECT_TRUE(*mine);
}

TEST_F(DelivererTest, DeliverersSendEachAlertOnceWithAVerifiableSignature) {
  testing::WebhookReceiver receiver;
  Hook(receiver.url());
  absl::Time now = absl::Now();
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    // Runs of different jobs, so that none is grouped with another.
    model::AlertEntry e = Alert(model::ObjectID::New(), model::kAlertRunFailed, now);
    ASSERT_OK(outbox->Enqueue(ctx, e));
    keys.push_back(e.key);
  }
  DelivererOptions options;
  // Above the 12 alerts queued, so the cap cannot end a pass early, even if one deliverer takes
  // them all.
  options.max_per_pass = 100;
  std::vector<std::unique_ptr<Deliverer>> deliverers;
  for (int i = 0; i < 3; ++i) deliverers.push_back(NewDeliverer(&now, options));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (auto& d : deliverers) {
    // The raw pointer is copied into the thread; `deliverers` keeps ownership and outlives the
    // joins below.
    threads.emplace_back([&, d = d.get()] { taken += d->Pass(ctx); });
  }
  for (auto& t : threads) t.join();
  // The sum over three deliverers: an entry claimed by two of them would push it past 12.
  EXPECT_EQ(taken.load(), 12);
  const auto by_key = receiver.AnsweredByKey();
  EXPECT_EQ(by_key.size(), keys.size());
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(by_key.count(key) ? by_key.at(key) : 0, 1);
    const model::AlertEntry stored = Stored(key);
    EXPECT_EQ(stored.status, model::kAlertSent);
    EXPECT_EQ(stored.delivered_to.size(), 1U);
    auto history = outbox->Attempts(ctx, key);
    ASSERT_OK(history);
    ASSERT_TRUE(history->has_value());
    ASSERT_EQ((*history)->size(), 1U);
    EXPECT_TRUE((**history)[0].ok);
    EXPECT_EQ((**history)[0].answer, "200 taken");
  }
  // Recomputes the signature from the timestamp and body as received, with the secret that Hook
  // stored, just as a real receiver would check it.
  for (const auto& got : receiver.Got()) {
    EXPECT_EQ(got.signature, WebhookSignature("s3cr3t", got.timestamp, got.body));
  }
}

// Follows two alerts through three rounds, at 0 s, 30 s and 25 h, with one channel that answers
// and one that returns 500. Two alerts are needed to show that the second failure of the same
// channel adds no log line.
TEST_F(DelivererTest, FailedSendsBackOffThenGiveUpAndAFailingChannelIsLoggedOnce) {
  testing::WebhookReceiver good;
  testing::WebhookReceiver bad(500);
  const model::AlertChannel good_channel = Hook(good.url(), "good");
  Hook(bad.url(), "bad");
  const absl::Time t0 = absl::FromUnixSeconds(1800000000);
  absl::Time now = t0;
  const model::AlertEntry a = Alert(model::ObjectID::New(), model::kAlertRunFailed, t0);
  const model::AlertEntry b = Alert(model::ObjectID::New(), model::kAlertRunFailed, t0);
  ASSERT_OK(outbox->Enqueue(ctx, a));
  ASSERT_OK(outbox->Enqueue(ctx, b));
  DelivererOptions options;
  options.first_retry = absl::Seconds(30);
  auto deliverer = NewDeliverer(&now, options);

  EXPECT_EQ(deliverer->Pass(ctx), 2);
  for (const std::string& key : {a.key, b.key}) {
    SCOPED_TRACE(key);
    const model::AlertEntry stored = Stored(key);
    EXPECT_EQ(stored.status, model::kAlertPending);
    EXPECT_EQ(stored.attempts, 1);
    EXPECT_EQ(stored.next_attempt_at, t0 + absl::Seconds(30));
    // The success is saved even though the round failed as a whole; this is what lets the retry
    // pass over the good channel.
    EXPECT_EQ(stored.delivered_to, std::vector<std::string>{good_channel.id.Hex()});
    EXPECT_TRUE(absl::StrContains(stored.last_error, "bad: 500")) << stored.last_error;
  }
  EXPECT_EQ(LinesWith("msg=\"alert channel failing\""), 1U);
  EXPECT_EQ(good.AnsweredByKey().size(), 2U);

  // Not due again before the back-off; then the retry goes only to the channel that lacks it,
  // and waits twice as long after failing again.
  now = t0 + absl::Seconds(29);
  EXPECT_EQ(deliverer->Pass(ctx), 0);
  now = t0 + absl::Seconds(30);
  EXPECT_EQ(deliverer->Pass(ctx), 2);
  // Second failed round: 30 s doubled once is 60 s, counted from the end of this round, so the
  // next one is due 90 s after t0.
  EXPECT_EQ(Stored(a.key).next_attempt_at, now + absl::Seconds(60));
  EXPECT_EQ(good.Got().size(), 2U) << "a channel that had the alert got it again";
  EXPECT_EQ(LinesWith("msg=\"alert channel failing\""), 1U);

  // A day after it was queued, the next failed round gives up.
  now = t0 + absl::Hours(25);
  EXPECT_EQ(deliverer->Pass(ctx), 2);
  EXPECT_EQ(Stored(a.key).status, model::kAlertGaveUp);
  // Giving up is logged per alert, unlike the channel's failing, which is logged per change.
  EXPECT_EQ(LinesWith("msg=\"alert given up\""), 2U);
  auto history = outbox->Attempts(ctx, a.key);
  ASSERT_OK(history);
  ASSERT_TRUE(history->has_value());
  EXPECT_EQ((*history)->size(), 4U);  // good, bad, bad, bad

  // The channel answers again: said once.
  bad.SetStatus(200);
  const model::AlertEntry c = Alert(model::ObjectID::New(), model::kAlertRunFailed, now);
  // A new alert is needed to reach the channel again, as the two given up are finished and no
  // longer claimed.
  ASSERT_OK(outbox->Enqueue(ctx, c));
  EXPECT_EQ(deliverer->Pass(ctx), 1);
  EXPECT_EQ(Stored(c.key).status, model::kAlertSent);
  // One line for two successful sends: the good channel was never marked failing, so its answer is
  // no change.
  EXPECT_EQ(LinesWith("msg=\"alert channel answering again\""), 1U);
}

// The first alert goes out at t0 and opens a ten-minute window. Later ones of the same job and
// kind are claimed, put off to 1 ms past the window's end, and then sent together by whichever is
// claimed first.
TEST_F(DelivererTest, AlertsOfAJobAndKindWithinTheWindowGoOutAsOne) {
  testing::WebhookReceiver receiver;
  Hook(receiver.url());
  const absl::Time t0 = absl::FromUnixSeconds(1800000000);
  absl::Time now = t0;
  const model::ObjectID job = model::ObjectID::New();
  DelivererOptions options;
  options.group_window = absl::Minutes(10);
  auto deliverer = NewDeliverer(&now, options);

  const model::AlertEntry first = Alert(job, model::kAlertRunFailed, t0);
  ASSERT_OK(outbox->Enqueue(ctx, first));
  EXPECT_EQ(deliverer->Pass(ctx), 1);
  EXPECT_EQ(Stored(first.key).status, model::kAlertSent);

  // Three more failures and a recovery within the window: the failures wait for its end, the
  // recovery (another kind) goes at once.
  std::vector<model::AlertEntry> later;
  for (int i = 1; i <= 3; ++i) {
    now = t0 + absl::Minutes(i);
    later.push_back(Alert(job, model::kAlertRunFailed, now));
    ASSERT_OK(outbox->Enqueue(ctx, later.back()));
    // Pass counts entries claimed, not sent, so a held alert still gives 1.
    EXPECT_EQ(deliverer->Pass(ctx), 1);
    EXPECT_EQ(Stored(later.back().key).status, model::kAlertPending);
  }
  const model::AlertEntry recovered = Alert(job, model::kAlertJobRecovered, now);
  ASSERT_OK(outbox->Enqueue(ctx, recovered));
  // Gives 1 because the three held failures are not due yet. The other kind also keeps them from
  // being folded into this alert.
  EXPECT_EQ(deliverer->Pass(ctx), 1);
  EXPECT_EQ(Stored(recovered.key).status, model::kAlertSent);
  ASSERT_EQ(receiver.Got().size(), 2U);

  // Exactly ten minutes is still 1 ms before the held entries are due.
  now = t0 + absl::Minutes(10);
  EXPECT_EQ(deliverer->Pass(ctx), 0) << "a held alert went out before its window ended";
  now = t0 + absl::Minutes(10) + absl::Seconds(1);
  // One claim, not three: the first entry taken folds in the other two, which are then no longer
  // there to claim.
  EXPECT_EQ(deliverer->Pass(ctx), 1);
  const auto got = receiver.Got();
  ASSERT_EQ(got.size(), 3U);
  // The claimed alert itself plus the two folded into it.
  EXPECT_TRUE(absl::StrContains(got[2].body, "\"count\":3")) << got[2].body;
  // Which of the three is claimed first is left open, so the outcomes are tallied without naming
  // an entry.
  int sent = 0;
  int grouped = 0;
  for (const model::AlertEntry& e : later) {
    const model::AlertEntry stored = Stored(e.key);
    sent += stored.status == model::kAlertSent ? 1 : 0;
    grouped += stored.status == model::kAlertGrouped ? 1 : 0;
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(grouped, 2);
}

// At 31 days with a keep of 30, the three entries differ in one respect at a time: old and
// finished goes, old but pending stays, finished but recent stays.
TEST_F(DelivererTest, FinishedAlertsPastTheirKeepAreDeleted) {
  const absl::Time t0 = absl::FromUnixSeconds(1800000000);
  absl::Time now = t0 + absl::Hours(24 * 31);
  model::AlertEntry old_sent = Alert(model::ObjectID::New(), model::kAlertRunFailed, t0);
  old_sent.status = model::kAlertSent;
  model::AlertEntry old_pending = Alert(model::ObjectID::New(), model::kAlertRunFailed, t0);
  // Due only later: the pass below must not take it.
  old_pending.next_attempt_at = now + absl::Hours(1);
  model::AlertEntry recent = Alert(model::ObjectID::New(), model::kAlertRunFailed, now);
  recent.status = model::kAlertGaveUp;
  for (const model::AlertEntry* e : {&old_sent, &old_pending, &recent}) {
    ASSERT_OK(outbox->Enqueue(ctx, *e));
  }
  DelivererOptions options;
  options.keep = absl::Hours(24 * 30);
  // A new deliverer prunes on its first pass. The result is 0 because pruning is not counted and
  // the two finished entries are not claimed, though their due times have come.
  EXPECT_EQ(NewDeliverer(&now, options)->Pass(ctx), 0);
  auto gone = outbox->Get(ctx, old_sent.key);
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(Stored(old_pending.key).status, model::kAlertPending);
  EXPECT_EQ(Stored(recent.key).status, model::kAlertGaveUp);
  EXPECT_EQ(LinesWith("msg=\"old alerts deleted\" count=1"), 1U);
}

// The alert ends as sent so that it does not come back for ever; last_error is what tells it apart
// from one that reached a channel.
TEST_F(DelivererTest, WithoutAnEnabledChannelAnAlertIsFinishedAndSaysSo) {
  model::AlertChannel off = Hook("http://127.0.0.1:1/hook");
  off.enabled = false;
  ASSERT_OK(channels->Update(ctx, off));
  absl::Time now = absl::FromUnixSeconds(1800000000);
  const model::AlertEntry e = Alert(model::ObjectID::New(), model::kAlertRunFailed, now);
  ASSERT_OK(outbox->Enqueue(ctx, e));
  EXPECT_EQ(NewDeliverer(&now)->Pass(ctx), 1);
  const model::AlertEntry stored = Stored(e.key);
  EXPECT_EQ(stored.status, model::kAlertSent);
  EXPECT_EQ(stored.last_error, "no enabled channel");
  // No send was made, so the round does not count as an attempt.
  EXPECT_EQ(stored.attempts, 0);
}

}  // namespace
}  // namespace sc::alerts
