/*
 * Builds a client from the address and credentials and pings it once, so that a connection or
 * login that fails shows here and not at the first real command.
 */
#include "internal/urlrewrite/redis.h"

namespace sc::urlrewrite {

Result<std::shared_ptr<redis::Client>> NewRedisClient(const Context& ctx, const std::string& addr,
                                                      const std::string& username,
                                                      const std::string& password) {
  redis::Options options;
  options.addr = addr;
  options.username = username;
  options.password = password;
  auto client = std::make_shared<redis::Client>(std::move(options));
  if (Error err = client->Ping(ctx)) {
    // The caller receives only the error and could not close the client itself.
    client->Close();
    return err;
  }
  return client;
}

}  // namespace sc::urlrewrite
