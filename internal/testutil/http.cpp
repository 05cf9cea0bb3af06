#include "internal/testutil/http.h"

#include <gtest/gtest.h>

#include <utility>

#include "absl/time/time.h"
#include "pkg/errors/testing.h"

namespace sc::testutil {

json::Value Reply::JSON() const {
  auto v = json::Parse(body);
  EXPECT_OK(v) << body;
  return v.ok() ? *v : json::Value();
}

std::string Reply::Str(std::string_view member) const {
  json::Value v = JSON();
  // `m` points into `v`, which must live until the string is copied out.
  const json::Value* m = v.is_object() ? v.as_object().Find(member) : nullptr;
  return m && m->is_string() ? m->as_string() : "<" + std::string(member) + " missing>";
}

double Reply::Num(std::string_view member) const {
  json::Value v = JSON();
  const json::Value* m = v.is_object() ? v.as_object().Find(member) : nullptr;
  return m && m->is_number() ? m->as_number() : -1;
}

bool Reply::Has(std::string_view member) const {
  json::Value v = JSON();
  return v.is_object() && v.as_object().Find(member) != nullptr;
}

Reply Call(int port, const std::string& method, const std::string& target, const std::string& body,
           const std::vector<std::string>& headers, long timeout_seconds) {
  return Reply{http_testing::CurlCall(port, method, target, body, headers, timeout_seconds)};
}

ApiProgram::ApiProgram(config::Config cfg, const std::map<std::string, std::string>& extra)
    : dir_("api-prog") {
  // The port is set before EnvFor reads `cfg`, so the program and `port_` agree.
  cfg.http_port = FreePort();
  port_ = static_cast<int>(cfg.http_port);
  auto env = EnvFor(cfg);
  env["ADMIN_TOKEN_SECRET"] = "worker-itest-secret";
  // Applied last, so `extra` wins over the settings above.
  for (const auto& [k, v] : extra) env[k] = v;
  proc_ = std::make_unique<Process>(BinaryPath("cmd/api/api"), env, dir_.path());
}

bool ApiProgram::Ready() {
  // The log line comes first, then an answered request, since the line alone does not show that
  // the port answers.
  if (!proc_->WaitForOutput("scheduler api starting", absl::Seconds(180))) return false;
  if (!Eventually([&] { return Call(port_, "OPTIONS", "/").status == 204; }, absl::Seconds(30))) {
    return false;
  }
  Reply r =
      Call(port_, "POST", "/admin/account/login", R"({"account":"admin","password":"koala907"})");
  if (r.status != 200 || !r.Has("token")) return false;
  token_ = r.Str("token");
  return true;
}

Reply ApiProgram::Auth(const std::string& method, const std::string& target,
                       const std::string& body, long timeout_seconds) const {
  return Call(port_, method, target, body, {"Authorization: Bearer " + token_}, timeout_seconds);
}

}  // namespace sc::testutil
