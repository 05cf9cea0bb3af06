// The answers of a connection in request order. Each request holds a slot from the end of its
// head; complete requests go to the handler pool once their turn has come (at once for a safe
// request, after every earlier answer for one that may change state, which also holds back the
// requests after it). Answers arrive from any thread, are posted to the strand and are written
// from the front of the slots, text with send(MSG_NOSIGNAL) and file spans with sendfile.

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

#include "pkg/httpserver/answer_head.h"
#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/server_core.h"

namespace sc::httpserver::internal {

namespace {

// Bytes written for one connection before the strand lets others run.
constexpr uint64_t kWriteTurnBytes = uint64_t{4} << 20;

// A SIGPIPE raised by a write to a reset connection is blocked in the network threads (sendfile
// has no MSG_NOSIGNAL); take it off the thread so it never fires later.
void DiscardPendingSigpipe() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

}  // namespace

void Connection::OnAnswer(uint64_t seq, HttpAnswer answer) {
  if (closed_ || lingering_) return;  // its request was dropped with the connection
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Slot& s) { return s.seq == seq; });
  if (it == pending_.end() || it->answered) return;
  const bool keep_alive = it->keep_alive && !core_->closing();
  it->answered = true;
  it->close_after = !keep_alive;
  it->head = AnswerHead(answer, keep_alive, it->http10);
  it->answer = std::move(answer);
  DispatchReady();
  Pump();
  Rearm();
}

// Hands the complete requests whose turn has come to the handler pool, in order. A request
// that may change state waits until every request before it is answered, and holds back the
// requests after it until it is answered itself.
void Connection::DispatchReady() {
  bool earlier_answered = true;
  for (Slot& s : pending_) {
    // The connection closes after this answer: nothing later will be answered.
    if (s.answered && s.close_after) return;
    if (s.request) {
      if (!s.safe && !earlier_answered) return;
      s.dispatched = true;
      HttpRequest r = std::move(*s.request);
      s.request.reset();
      core_->Dispatch(shared_from_this(), s.seq, std::move(r));
    }
    if (!s.answered) {
      if (!s.safe) return;
      earlier_answered = false;
    }
  }
}

// Starts writing what is due at the front of the answers, unless a write is running.
void Connection::Pump() {
  if (closed_ || lingering_ || writing_ || pending_.empty()) return;
  Slot& front = pending_.front();
  out_.clear();
  out_i_ = 0;
  if (front.interim) {
    front.interim = false;
    writing_interim_ = true;
    out_.push_back(Chunk{.text = std::string(kContinue)});
  } else if (front.answered) {
    writing_interim_ = false;
    out_.push_back(Chunk{.text = std::move(front.head)});
    for (HttpAnswer::Piece& piece : front.answer.body) {
      if (piece.file_length > 0) {
        out_.push_back(
            Chunk{.text = {}, .file_offset = piece.file_offset, .file_length = piece.file_length});
      } else if (out_.back().file_length == 0) {
        out_.back().text += piece.text;  // one send for the head and a short body
      } else {
        out_.push_back(Chunk{.text = std::move(piece.text)});
      }
    }
    out_file_ = std::move(front.answer.file);
  } else {
    return;
  }
  writing_ = true;
  write_since_ = SteadyClock::now();
  asio::post(strand_, [self = shared_from_this()] { self->WriteSome(); });
}

void Connection::WriteSome() {
  if (closed_) return;
  const int fd = socket_.native_handle();
  uint64_t budget = kWriteTurnBytes;
  while (out_i_ < out_.size()) {
    Chunk& c = out_[out_i_];
    const uint64_t size = c.file_length > 0 ? c.file_length : c.text.size();
    if (c.done >= size) {
      ++out_i_;
      continue;
    }
    if (budget == 0) {
      asio::post(strand_, [self = shared_from_this()] { self->WriteSome(); });
      return;
    }
    const uint64_t want = std::min(size - c.done, budget);
    ssize_t n = 0;
    if (c.file_length > 0) {
      auto offset = static_cast<off_t>(c.file_offset + c.done);
      n = ::sendfile(fd, out_file_.get(), &offset, static_cast<size_t>(want));
      if (n == 0) {
        // The file ended before the length announced: the answer cannot be completed.
        Abort();
        return;
      }
    } else {
      n = ::send(fd, c.text.data() + c.done, static_cast<size_t>(want), MSG_NOSIGNAL);
    }
    if (n > 0) {
      write_since_ = SteadyClock::now();
      c.done += static_cast<uint64_t>(n);
      budget -= std::min(budget, static_cast<uint64_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      socket_.async_wait(
          Socket::wait_write,
          asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
            if (ec) {
              self->Abort();
            } else {
              self->WriteSome();
            }
          }));
      return;
    }
    if (errno == EPIPE) DiscardPendingSigpipe();
    Abort();
    return;
  }
  writing_ = false;
  out_.clear();
  out_file_ = UniqueFd();
  Written();
}

// The front slot's interim or final answer is out.
void Connection::Written() {
  if (writing_interim_) {
    writing_interim_ = false;
  } else {
    Slot slot = std::move(pending_.front());
    pending_.pop_front();
    if (slot.dispatched) core_->FinishedOne();
    if (slot.close_after) {
      DropPending();
      Linger();
      return;
    }
    Parse();  // requests held back while the pipeline was full
    EndIfDone();
  }
  Pump();
  ReadMore();
  Rearm();
}

// Requests whose answers will never be written: their handlers are told, and the server
// stops waiting for them.
void Connection::DropPending() {
  std::vector<Context::CancelFunc> cancels;
  for (Slot& s : pending_) {
    if (!s.dispatched) continue;
    if (s.cancel) cancels.push_back(std::move(s.cancel));
    core_->FinishedOne();
  }
  pending_.clear();
  for (auto& cancel : cancels) cancel();
}

// A client that has finished sending is let go once the last answer to it is written.
void Connection::EndIfDone() {
  if (!peer_finished_ || closed_ || writing_ || !pending_.empty()) return;
  Abort();
}

}  // namespace sc::httpserver::internal
