/*
 * Runs the client against live servers named by environment variables: one reached without
 * credentials, for commands and closing, and one that demands a login. A last dial goes to a local
 * port picked as free and must fail.
 */
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/redis/client.h"

namespace sc::redis {
namespace {

TEST(RedisClientTest, ConnectDelAndAuthentication) {
  Options options;
  options.addr = testutil::RequireEnv("REDIS_ADDR");
  auto client = Connect(Context(), options);
  ASSERT_OK(client) << client.error().message();
  ASSERT_OK((*client)->Command(Context(), {"SET", "MSG_CACHE:c1:1", "x"}));
  ASSERT_OK((*client)->Command(Context(), {"SET", "MSG_CACHE:c1:2", "y"}));
  // The third key was not set here, so DEL counts 2 of the 3.
  auto n = (*client)->Del(Context(), {"MSG_CACHE:c1:1", "MSG_CACHE:c1:2", "MSG_CACHE:none"});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  (*client)->Close();
  EXPECT_FALSE((*client)->Ping(Context()).ok());

  Options secured;
  secured.addr = testutil::RequireEnv("SC_TEST_REDIS_AUTH_ADDR");
  const std::string user = testutil::RequireEnv("SC_TEST_REDIS_AUTH_USER");
  const std::string pw = testutil::RequireEnv("SC_TEST_REDIS_AUTH_PASSWORD");
  struct Case {
    const char* name;
    std::string user, password;
    bool ok;
  } cases[] = {
      {"no password", "", "", false},
      {"wrong password", "", pw + "x", false},
      {"password only", "", pw, true},
      {"ACL user", user, pw, true},
      {"ACL user, wrong password", user, "nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secured.username = c.user;
    secured.password = c.password;
    // With both fields empty Dial sends no AUTH, so the first case fails only at Connect's PING; a
    // wrong password fails earlier, at AUTH.
    auto res = Connect(Context(), secured);
    EXPECT_EQ(res.ok(), c.ok) << (res.ok() ? "" : res.error().message());
  }

  Options nowhere;
  nowhere.addr = "127.0.0.1:" + std::to_string(testutil::FreePort());
  EXPECT_FALSE(Connect(Context(), nowhere).ok());
}

}  // namespace
}  // namespace sc::redis
