/*
 * Takes due alerts out of the outbox one at a time and sees each one sent, put off or given up. A
 * pass first prunes old alerts, then claims entries until nothing is due, the cap is reached, a
 * claim fails or the context ends. A claimed entry is held for its group or sent to the enabled
 * channels still lacking it, and Finish writes the result back under the claim. Returning without
 * Finish leaves the entry claimed until its lease ends, when it can be taken again. Retry state
 * lives in the entry, not in this object.
 */
#include "internal/alerts/deliverer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace sc::alerts {

// With `first` at 30 s, rounds 1, 2 and 3 wait 30, 60 and 120 s; round 12 gives about 17 h, and
// round 13 would give 34 h, so it is cut to 24 h. Testing `wait` in the loop stops the doubling at
// the cap, however large `round` is.
absl::Duration RetryDelay(absl::Duration first, int64_t round) {
  absl::Duration wait = first;
  for (int64_t i = 1; i < round && wait < absl::Hours(24); ++i) wait *= 2;
  return std::min(wait, absl::Hours(24));
}

Deliverer::Deliverer(std::shared_ptr<const store::AlertOutbox> outbox,
                     std::shared_ptr<const store::AlertChannels> channels,
                     std::shared_ptr<log::Logger> logger, std::shared_ptr<AlertMetrics> metrics,
                     DelivererOptions options)
    : outbox_(std::move(outbox)),
      channels_(std::move(channels)),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      options_(std::move(options)) {}

void Deliverer::Start() {
  periodic_ = std::make_unique<instance::Periodic>([this](const Context& ctx) {
    // A full pass leaves more due: the next one follows at once.
    return Pass(ctx) >= options_.max_per_pass ? absl::ZeroDuration() : options_.every;
  });
}

void Deliverer::Stop() {
  if (periodic_) periodic_->Stop();
}

void Deliverer::Prune(const Context& ctx, absl::Time now) {
  constexpr absl::Duration kEvery = absl::Hours(1);
  constexpr int64_t kBatch = 500;
  constexpr int kMostBatches = 20;
  if (now - pruned_ < kEvery) return;
  // Noted before deleting, so a failing delete is tried again after an hour, not on the next pass.
  // The initial infinite past lets the first pass through.
  pruned_ = now;
  int64_t deleted = 0;
  // At most 20 batches of 500, 10,000 alerts, so that a large backlog does not hold up the sends
  // of this pass.
  for (int i = 0; i < kMostBatches && !ctx.Done(); ++i) {
    auto n = outbox_->DeleteFinishedBefore(ctx, now - options_.keep, kBatch);
    if (!n.ok()) {
      logger_->Warn("old alerts not deleted", {{"error", n.error()}});
      break;
    }
    deleted += *n;
    if (*n < kBatch) break;
  }
  if (deleted > 0)
    logger_->Info("old alerts deleted", {{"count", static_cast<long long>(deleted)}});
}

int Deliverer::Pass(const Context& ctx) {
  Prune(ctx, options_.clock());
  int taken = 0;
  while (taken < options_.max_per_pass && !ctx.Done()) {
    auto claimed = outbox_->Claim(ctx, options_.clock(), options_.lease);
    if (!claimed.ok()) {
      logger_->Warn("alert outbox claim failed", {{"error", claimed.error()}});
      break;
    }
    if (!*claimed) break;
    ++taken;
    Deliver(ctx, std::move(**claimed));
  }
  return taken;
}

void Deliverer::NoteChannel(const model::AlertChannel& channel, const Delivery& got) {
  const std::string id = channel.id.Hex();
  bool was_failing = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unseen channel starts as false, so a first success goes unlogged and a first failure
    // counts as a change.
    bool& failing = failing_[id];
    was_failing = failing;
    failing = !got.ok;
  }
  if (got.ok == !was_failing) return;
  if (!got.ok) {
    logger_->Warn("alert channel failing", {{"channel", channel.name},
                                            {"channelId", id},
                                            {"kind", channel.kind},
                                            {"answer", got.answer},
                                            {"error", got.error}});
  } else {
    logger_->Info("alert channel answering again",
                  {{"channel", channel.name}, {"channelId", id}, {"kind", channel.kind}});
  }
  if (metrics_) metrics_->ChannelFailing(channel.kind, got.ok ? -1 : 1);
}

void Deliverer::Deliver(const Context& ctx, model::AlertEntry entry) {
  const absl::Time now = options_.clock();
  // A held entry keeps attempts at 0, so it comes through here again when its wait ends; a retry
  // after a failed round skips both the window and the folding.
  const bool first_round = entry.attempts == 0 && entry.delivered_to.empty();
  if (first_round && options_.group_window > absl::ZeroDuration()) {
    auto last =
        outbox_->LastSent(ctx, entry.job_config_id, entry.kind, now - options_.group_window);
    // On a failed read the claim's lease brings the entry back.
    if (!last.ok()) {
      logger_->Warn("alert outbox read failed", {{"alert", entry.key}, {"error", last.error()}});
      return;
    }
    if (*last) {
      // Waits for the window's end, when it goes out with whatever came meanwhile.
      entry.next_attempt_at = **last + options_.group_window + absl::Milliseconds(1);
      // The status is left as it was, so this saves the new due time and keeps the entry waiting.
      // The extra millisecond puts the last send before the window looked at on waking.
      if (auto held = outbox_->Finish(ctx, entry, {}); !held.ok()) {
        logger_->Warn("alert outbox write failed", {{"alert", entry.key}, {"error", held.error()}});
      }
      return;
    }
    auto folded = outbox_->FoldInto(ctx, entry, now);
    if (!folded.ok()) {
      logger_->Warn("alert outbox write failed", {{"alert", entry.key}, {"error", folded.error()}});
      return;
    }
    entry.count += *folded;
  }

  auto channels = channels_->List(ctx);
  if (!channels.ok()) {
    logger_->Warn("alert channels read failed", {{"error", channels.error()}});
    return;
  }
  std::vector<model::AlertAttempt> attempts;
  bool all = true;
  std::string first_error;
  for (const model::AlertChannel& channel : *channels) {
    if (!channel.enabled) continue;
    const std::string id = channel.id.Hex();
    if (std::find(entry.delivered_to.begin(), entry.delivered_to.end(), id) !=
        entry.delivered_to.end()) {
      continue;
    }
    const Delivery got = options_.send(channel, entry, options_.clock());
    model::AlertAttempt& a = attempts.emplace_back();
    a.at = options_.clock();
    a.channel_id = id;
    a.channel_kind = channel.kind;
    a.ok = got.ok;
    a.answer = got.answer;
    a.error = got.error;
    NoteChannel(channel, got);
    if (got.ok) {
      entry.delivered_to.push_back(id);
      if (metrics_) metrics_->Sent(channel.kind);
      continue;
    }
    if (metrics_) metrics_->Failed(channel.kind);
    all = false;
    if (first_error.empty()) {
      first_error = absl::StrCat(channel.name, ": ", got.error.empty() ? got.answer : got.error);
    }
  }

  const absl::Time done = options_.clock();
  // Counted before the back-off is worked out, so the first failed round passes 1 to RetryDelay.
  if (!attempts.empty()) ++entry.attempts;
  // Also reached with no sends at all, when no channel is enabled or the one that was failing has
  // since been disabled; the entry is finished either way.
  if (all) {
    entry.status = model::kAlertSent;
    entry.finished_at = done;
    entry.last_error = entry.delivered_to.empty() ? "no enabled channel" : "";
  } else {
    entry.last_error = first_error;
    // Age is looked at after a failed round alone, so a late round that succeeds still ends as
    // sent.
    if (done - entry.created_at >= options_.give_up_after) {
      entry.status = model::kAlertGaveUp;
      entry.finished_at = done;
      logger_->Error("alert given up", {{"alert", entry.key},
                                        {"job", entry.job_name},
                                        {"attempts", static_cast<long long>(entry.attempts)},
                                        {"error", first_error}});
    } else {
      entry.next_attempt_at = done + RetryDelay(options_.first_retry, entry.attempts);
    }
  }
  auto finished = outbox_->Finish(ctx, entry, attempts);
  if (!finished.ok()) {
    logger_->Warn("alert outbox write failed", {{"alert", entry.key}, {"error", finished.error()}});
  } else if (!*finished) {
    // Its lease ran out during the sends and another instance holds it now.
    logger_->Warn("alert claim lost", {{"alert", entry.key}});
  }
}

}  // namespace sc::alerts
