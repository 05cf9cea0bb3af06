// A web-hook receiver of the tests' own on loopback: keeps every request it is sent, answers with
// a chosen status, and can hold the first request unanswered until released (a receiver that
// times out, or a sender killed in the middle of a send). For tests only; safe for concurrent use.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "pkg/httpserver/http_server.h"

namespace sc::alerts::testing {

class WebhookReceiver {
 public:
  struct Received {
    std::string timestamp;
    std::string signature;
    std::string idempotency_key;
    std::string body;
    bool held = false;  // the request that was held; its answer never reached the sender
  };

  explicit WebhookReceiver(int status = 200) : status_(status) {
    HttpServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<HttpServer>(options, [this](HttpRequest& req, HttpResponder res) {
      Received got{std::string(req.headers.Get("X-Alert-Timestamp")),
                   std::string(req.headers.Get("X-Alert-Signature")),
                   std::string(req.headers.Get("Idempotency-Key")), req.body};
      int status = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (hold_first_ && !held_once_) {
          held_once_ = true;
          got.held = true;
          got_.push_back(got);
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_; });
          return;  // never answered: the sender is gone by now
        }
        got_.push_back(got);
        status = status_;
        changed_.notify_all();
      }
      res.Send(status, "taken");
    });
    if (Error err = server_->Start()) throw std::runtime_error(err.message());
  }
  ~WebhookReceiver() {
    Release();
    (void)server_->Shutdown(absl::Seconds(5));
  }

  std::string url() const { return absl::StrCat("http://127.0.0.1:", server_->port(), "/hook"); }
  void SetStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
  }
  // The next request is held unanswered until Release.
  void HoldFirst() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_first_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Received> Got() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // The answered requests of each idempotency key.
  std::map<std::string, int> AnsweredByKey() const {
    std::map<std::string, int> out;
    for (const Received& r : Got()) {
      if (!r.held) ++out[r.idempotency_key];
    }
    return out;
  }
  // Waits until `n` requests came; false when `patience` ran out first.
  bool WaitFor(size_t n, absl::Duration patience) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, absl::ToChronoNanoseconds(patience),
                             [&] { return got_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int status_;
  bool hold_first_ = false;
  bool held_once_ = false;
  bool released_ = false;
  std::vector<Received> got_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace sc::alerts::testing
