// Deadlines and the lingering close. One timer per connection stands for whichever limit applies:
// the header-read, idle, body-read and write limits and the linger time. Progress does not reset
// it; when it fires it looks at the state again and sets itself anew if the deadline has moved
// on.
//
// A closing connection first stops sending (FIN) and reads what the client still sends for a
// moment, so that a client still writing its request does not turn our answer into a reset.

#include <asio/bind_executor.hpp>

#include "pkg/httpserver/connection.h"

namespace sc::httpserver::internal {

namespace {

// How long a closing connection keeps reading what the client still sends.
constexpr SteadyClock::duration kLingerTime = std::chrono::seconds(2);

}  // namespace

std::optional<SteadyClock::time_point> DeadlineAfter(SteadyClock::time_point from,
                                                     absl::Duration d) {
  if (d == absl::InfiniteDuration() || d > absl::Hours(24 * 365)) return std::nullopt;
  if (d < absl::ZeroDuration()) d = absl::ZeroDuration();
  return from + std::chrono::duration_cast<SteadyClock::duration>(absl::ToChronoNanoseconds(d));
}

// Stops sending and reads on for a moment before closing, so that the client reads our last
// answer rather than a reset caused by the request bytes it was still sending.
void Connection::Linger() {
  if (closed_ || lingering_) return;
  if (peer_finished_) {
    // Everything the client sent has been read: nothing can turn the answer into a reset.
    Abort();
    return;
  }
  lingering_ = true;
  input_closed_ = true;
  asio::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  linger_deadline_ = SteadyClock::now() + kLingerTime;
  ReadMore();
  Rearm();
}

// The time at which the connection is given up unless something happens first: the linger
// time of a closing connection; the header-read limit while a request's head is awaited and
// the idle limit on a kept-alive connection without requests (neither while requests are
// handled or answers written); the body-read limit while a body is read; the write limit
// while an answer is written.
std::optional<SteadyClock::time_point> Connection::Deadline(SteadyClock::time_point now) {
  if (lingering_) return linger_deadline_;
  std::optional<SteadyClock::time_point> want;
  auto earliest = [&want](std::optional<SteadyClock::time_point> t) {
    if (t && (!want || *t < *want)) want = t;
  };
  if (writing_) earliest(DeadlineAfter(write_since_, opts_.write_timeout));

  // A body is awaited unless the pipeline is too full to read on or the client waits for its
  // "100 Continue".
  const bool body_awaited = in_message_ && headers_done_ && !input_closed_ && !peer_finished_ &&
                            !pending_.empty() && pending_.size() < kMaxPipelined &&
                            !pending_.back().interim;
  if (body_awaited) {
    if (!body_since_) body_since_ = now;
    earliest(DeadlineAfter(*body_since_, opts_.body_read_timeout));
  } else {
    body_since_.reset();
  }

  const bool quiet = pending_.empty() && !writing_;
  bool idle = false;
  if (input_closed_ || peer_finished_ || !quiet) {
    // An answer is coming, or the connection ends after it.
  } else if (in_message_ && !headers_done_) {
    if (!header_deadline_) header_deadline_ = DeadlineAfter(now, opts_.request_read_timeout);
    earliest(header_deadline_);
  } else if (!in_message_) {
    if (first_message_) {
      earliest(header_deadline_);
    } else {
      idle = true;
      if (!idle_since_) idle_since_ = now;
      earliest(DeadlineAfter(*idle_since_, opts_.idle_timeout));
    }
  }
  if (!idle) idle_since_.reset();
  return want;
}

// Sets the timer to the deadline that applies now. A timer already set to fire earlier is
// left alone: it looks again when it fires, so progress need not reset it.
void Connection::Rearm() {
  if (closed_) return;
  const std::optional<SteadyClock::time_point> want = Deadline(SteadyClock::now());
  if (!want) {
    if (armed_) {
      armed_.reset();
      ++timer_gen_;
      timer_.cancel();
    }
    return;
  }
  if (armed_ && *armed_ <= *want) return;
  Arm(*want);
}

void Connection::Arm(SteadyClock::time_point at) {
  armed_ = at;
  const uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), gen](const asio::error_code& ec) {
        if (ec || gen != self->timer_gen_) return;
        self->OnTimer();
      }));
}

void Connection::OnTimer() {
  armed_.reset();
  if (closed_) return;
  const auto now = SteadyClock::now();
  const std::optional<SteadyClock::time_point> want = Deadline(now);
  if (!want) return;
  if (*want > now) {
    Arm(*want);  // there was progress since the timer was set
    return;
  }
  // A limit passed: close without an answer.
  Abort();
}

}  // namespace sc::httpserver::internal
