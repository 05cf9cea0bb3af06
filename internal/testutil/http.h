// HTTP calls of the integration tests to the programs they start, and the `api` program signed in
// as the built-in admin.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testutil/testutil.h"
#include "pkg/httpserver/curl_test_util.h"
#include "pkg/json/json.h"

namespace sc::testutil {

// What one request got back, with readers of a JSON object body. A body that is not JSON is a
// failure of the running test (it is then read as null).
struct Reply : http_testing::CurlReply {
  json::Value JSON() const;
  // A string member, else "<member missing>".
  std::string Str(std::string_view member) const;
  // A number member, else -1.
  double Num(std::string_view member) const;
  bool Has(std::string_view member) const;
};

// One HTTP request to 127.0.0.1:`port`, on a connection of its own.
Reply Call(int port, const std::string& method, const std::string& target,
           const std::string& body = "", const std::vector<std::string>& headers = {},
           long timeout_seconds = 30);

// The `api` program on a free port with the settings of `cfg` and `extra`, in a working directory
// of its own. For one thread.
class ApiProgram {
 public:
  explicit ApiProgram(config::Config cfg, const std::map<std::string, std::string>& extra = {});

  // Waits until it answers and signs in; false when either fails.
  bool Ready();
  // A call with the session of `Ready`.
  Reply Auth(const std::string& method, const std::string& target, const std::string& body = "",
             long timeout_seconds = 30) const;

  int port() const { return port_; }
  Process& proc() { return *proc_; }

 private:
  WorkDir dir_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Process> proc_;
};

}  // namespace sc::testutil
