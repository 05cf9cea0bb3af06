// The real `api` program while clients give up on log downloads halfway: each reads a little of
// a large log file and resets the connection. The program must go on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "internal/store/mongo/job_execution_store.h"
#include "internal/testutil/testutil.h"
#include "pkg/errors/testing.h"
#include "pkg/httpserver/raw_client_test_util.h"
#include "pkg/json/json.h"

namespace sc {
namespace {

using http_testing::RawClient;

// Reads wait this long for a byte: a guard against hanging, not a speed requirement.
constexpr int kReadGuardSeconds = 30;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a connection of its own, read to the end.
Answer Request(int port, const std::string& method, const std::string& target,
               const std::string& extra_headers = "", const std::string& body = "") {
  Answer a;
  RawClient c(port, kReadGuardSeconds);
  if (!c.connected()) return a;
  std::string request = absl::StrCat(
      method, " ", target, " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", extra_headers);
  if (!body.empty()) absl::StrAppend(&request, "Content-Length: ", body.size(), "\r\n");
  absl::StrAppend(&request, "\r\n", body);
  if (!c.Send(request)) return a;
  const std::string got = c.ReadToEnd();
  const size_t end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 ") || end == std::string::npos) return a;
  a.status = std::atoi(got.substr(9, 3).c_str());
  a.head = got.substr(0, end + 2);
  a.body = got.substr(end + 4);
  return a;
}

// Whether the process `pid` holds `path` open.
bool HoldsOpen(pid_t pid, const std::filesystem::path& path) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(absl::StrCat("/proc/", pid, "/fd"), ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == path) return true;
  }
  return false;
}

// Alive and not a zombie.
bool Alive(pid_t pid) {
  std::ifstream stat(absl::StrCat("/proc/", pid, "/stat"));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

class ApiAbortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/logs/joblog");
    config::Config cfg = testutil::ServiceConfig("apiabort");
    port_ = testutil::FreePort();
    cfg.http_port = port_;
    auto env = testutil::EnvFor(cfg);
    env["ADMIN_TOKEN_SECRET"] = "api-abort-itest-secret";
    // The program's own disposition of SIGPIPE is what is tested: start it with the default one.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &saved_pipe_);
    proc_ =
        std::make_unique<testutil::Process>(testutil::BinaryPath("cmd/api/api"), env, dir_.path());
    ASSERT_TRUE(proc_->WaitForOutput("scheduler api starting", absl::Seconds(90)))
        << proc_->Output();
    ASSERT_TRUE(testutil::Eventually([&] { return Request(port_, "OPTIONS", "/").status == 204; },
                                     absl::Seconds(90)))
        << proc_->Output();

    Answer login = Request(port_, "POST", "/admin/account/login", "",
                           R"({"account":"admin","password":"koala907"})");
    ASSERT_EQ(login.status, 200) << login.body;
    auto parsed = json::Parse(login.body);
    ASSERT_TRUE(parsed.ok() && parsed->is_object()) << login.body;
    const json::Value* token = parsed->as_object().Find("token");
    ASSERT_TRUE(token != nullptr && token->is_string()) << login.body;
    auth_ = absl::StrCat("Authorization: Bearer ", token->as_string(), "\r\n");

    // An execution whose full log went to a file: a large one (sparse, so it costs no disk).
    dbs_ = testutil::MustConnect(cfg);
    auto exec = testutil::RecordRunWithLogFile(dbs_);
    ASSERT_OK(exec);
    log_path_ = std::filesystem::canonical(dir_.path() + "/logs/joblog") / exec->log_file;
    const int fd = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kLogBytes), 0);
    ::close(fd);
    download_ = "/admin/scheduler/executions/" + exec->id.Hex() + "/logfile";
  }

  void TearDown() override {
    proc_.reset();
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
  }

  static constexpr off_t kLogBytes = off_t{128} << 20;

  testutil::WorkDir dir_{"api-abort-itest"};
  int port_ = 0;
  struct sigaction saved_pipe_ {};
  std::unique_ptr<testutil::Process> proc_;
  mongo::Databases dbs_;
  std::string auth_;
  std::filesystem::path log_path_;
  std::string download_;
};

TEST_F(ApiAbortTest, ClientsResettingDownloadsLeaveTheApiServing) {
  struct Case {
    std::string name;
    std::string range;  // a Range header line, or empty
    std::string status_line;
  };
  const Case cases[] = {
      {"whole file", "", "HTTP/1.1 200 OK\r\n"},
      {"open range", "Range: bytes=100-\r\n", "HTTP/1.1 206 Partial Content\r\n"},
      {"bounded range", "Range: bytes=100-100000000\r\n", "HTTP/1.1 206 Partial Content\r\n"},
      {"several ranges", "Range: bytes=0-9, 4096-\r\n", "HTTP/1.1 206 Partial Content\r\n"},
  };
  const pid_t pid = proc_->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client(port_, kReadGuardSeconds);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(absl::StrCat("GET ", download_, " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                           auth_, c.range, "\r\n")));
      const std::string first = client.Read(8192);
      EXPECT_TRUE(first.starts_with(c.status_line)) << first.substr(0, 200);
      EXPECT_EQ(first.size(), 8192u) << "the download should have been under way";
      client.Reset();
    }
    // The api has dealt with the reset once it lets go of the file (a process that died holds
    // nothing either; the request below tells the two apart).
    EXPECT_TRUE(testutil::Eventually([&] { return !HoldsOpen(pid, log_path_); }, absl::Seconds(30)))
        << "the aborted download still holds the file";

    Answer next = Request(port_, "GET", download_, auth_ + "Range: bytes=0-3\r\n");
    EXPECT_EQ(next.status, 206) << proc_->Output();
    EXPECT_EQ(next.body, std::string(4, '\0'));
    ASSERT_TRUE(Alive(pid)) << proc_->Output();
  }
  EXPECT_EQ(proc_->Output().find("panic"), std::string::npos) << proc_->Output();
}

}  // namespace
}  // namespace sc
