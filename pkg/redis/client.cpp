/*
 * Sends each command over a connection taken from the idle pool or, when that is empty, newly
 * dialled and logged in. Command borrows the connection, exchanges one request and reply, and
 * hands it back; Ping and Del are built on it. The mutex covers only the pool and the closed flag,
 * so a slow dial or reply holds up no other caller.
 */
#include "pkg/redis/client.h"

#include "absl/strings/str_cat.h"

namespace sc::redis {
namespace {

Error ReplyError(const redisReply* r) { return Error::New(std::string(r->str, r->len)); }

}  // namespace

Result<ContextPtr> Client::Dial() const {
  std::string host = "127.0.0.1";
  int port = 6379;
  if (!options_.addr.empty()) {
    // The last colon splits off the port, so "[::1]:6380" gives port 6380 and, once the brackets
    // are off, host "::1".
    size_t colon = options_.addr.rfind(':');
    if (colon == std::string::npos)
      return Error::New("address " + options_.addr + ": missing port in address");
    host = options_.addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    try {
      size_t used = 0;
      port = std::stoi(options_.addr.substr(colon + 1), &used);
      // stoi stops at the first character that is not a digit: "6380x" parses as 6380 with 4 of 5
      // characters used, and is refused here.
      if (used != options_.addr.size() - colon - 1) throw std::invalid_argument("port");
    } catch (const std::exception&) {
      return Error::New("address " + options_.addr + ": invalid port");
    }
  }
  timeval tv = absl::ToTimeval(options_.dial_timeout);
  ContextPtr c(redisConnectWithTimeout(host.c_str(), port, tv));
  if (!c) return Error::New("redis: cannot allocate a connection");
  // hiredis reports a failed connect in a non-null context, so the null check above is not enough.
  if (c->err) return Error::New(absl::StrCat("dial tcp ", host, ":", port, ": ", c->errstr));
  timeval io = absl::ToTimeval(options_.io_timeout);
  redisSetTimeout(c.get(), io);
  if (!options_.password.empty() || !options_.username.empty()) {
    ReplyPtr r;
    if (!options_.username.empty()) {
      r.reset(static_cast<redisReply*>(
          redisCommand(c.get(), "AUTH %b %b", options_.username.data(), options_.username.size(),
                       options_.password.data(), options_.password.size())));
    } else {
      r.reset(static_cast<redisReply*>(
          redisCommand(c.get(), "AUTH %b", options_.password.data(), options_.password.size())));
    }
    if (!r) return Error::New(c->errstr);
    if (r->type == REDIS_REPLY_ERROR) return ReplyError(r.get());
  }
  return c;
}

Result<ContextPtr> Client::Borrow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error::New("redis: client is closed");
    if (!idle_.empty()) {
      ContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return Dial();
}

void Client::Return(ContextPtr c) {
  if (!c || c->err) return;  // a broken connection is dropped
  std::lock_guard<std::mutex> lock(mu_);
  // max_idle caps the connections kept, not those open at once; a surplus one is closed when `c`
  // is destroyed.
  if (closed_ || idle_.size() >= options_.max_idle) return;
  idle_.push_back(std::move(c));
}

Result<ReplyPtr> Client::Command(const Context& ctx, const std::vector<std::string>& args) {
  if (Error err = ctx.Err()) return err;
  auto conn = Borrow();
  if (!conn.ok()) return conn.error();
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(conn->get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply) {
    // The text is copied into the error before `conn` frees the context that holds it.
    Error err = Error::New((*conn)->errstr[0] ? (*conn)->errstr : "redis: connection lost");
    return err;  // the broken connection is dropped with `conn`
  }
  // An error reply was still read in full and leaves the connection usable, so it goes back to the
  // pool before the reply is judged.
  Return(std::move(*conn));
  if (reply->type == REDIS_REPLY_ERROR) return ReplyError(reply.get());
  return reply;
}

Error Client::Ping(const Context& ctx) {
  auto r = Command(ctx, {"PING"});
  return r.error();
}

Result<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> args;
  args.reserve(keys.size() + 1);
  args.emplace_back("DEL");
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Command(ctx, args);
  if (!r.ok()) return r.error();
  if ((*r)->type != REDIS_REPLY_INTEGER) return Error::New("redis: unexpected reply to DEL");
  return static_cast<int64_t>((*r)->integer);
}

void Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // A connection out on loan is not touched: its command finishes, and Return then drops it
  // because of this flag.
  closed_ = true;
  idle_.clear();
}

Result<std::shared_ptr<Client>> Connect(const Context& ctx, Options options) {
  auto client = std::make_shared<Client>(std::move(options));
  if (Error err = client->Ping(ctx)) {
    client->Close();
    return err;
  }
  return client;
}

}  // namespace sc::redis
