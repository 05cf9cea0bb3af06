// The Redis connection: a small pool of hiredis contexts behind a mutex.
//
// Safe for concurrent use: each command borrows a context for its own duration. Contexts that
// saw an I/O error are dropped and replaced by a new connection on the next borrow.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::redis {

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct Options {
  std::string addr;  // host:port; empty means 127.0.0.1:6379
  std::string username;
  std::string password;
  absl::Duration dial_timeout = absl::Seconds(5);
  absl::Duration io_timeout = absl::Seconds(3);
  size_t max_idle = 10;
};

class Client {
 public:
  explicit Client(Options options) : options_(std::move(options)) {}
  ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Ping(const Context& ctx);
  // Deletes the keys in one DEL; returns how many existed.
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);
  // Runs one command given as its arguments; the reply is returned as is.
  Result<ReplyPtr> Command(const Context& ctx, const std::vector<std::string>& args);
  // Closes the idle connections; later commands fail with "redis: client is closed".
  void Close();

 private:
  Result<ContextPtr> Borrow();
  void Return(ContextPtr c);
  Result<ContextPtr> Dial() const;

  const Options options_;
  std::mutex mu_;
  std::vector<ContextPtr> idle_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

// Connects with `options` and proves the connection with PING; on failure the client is closed and
// the error returned.
Result<std::shared_ptr<Client>> Connect(const Context& ctx, Options options);

}  // namespace sc::redis
