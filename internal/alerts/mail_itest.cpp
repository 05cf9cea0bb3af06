// Mail alerts through libcurl's SMTP to an SMTP server of the test's own on loopback (Debian's
// python3-aiosmtpd, which prints every message it takes).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/alerts/channel.h"
#include "internal/testutil/testutil.h"

namespace sc::alerts {
namespace {

// The limit for each wait on the server, for its start as well as for its output.
constexpr absl::Duration kPatience = absl::Seconds(60);

// Probes by connecting to the port on loopback and closing at once; no SMTP is spoken, so a true
// result only means that something accepts connections there.
bool Listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Each call makes a new ObjectID, so two alerts never share a key and each can be told apart in
// the server's output.
model::AlertEntry SomeAlert() {
  model::AlertEntry e;
  e.key = absl::StrCat(model::ObjectID::New().Hex(), ":", model::kAlertRunFailed);
  e.kind = model::kAlertRunFailed;
  e.job_name = "nightly";
  e.text = "a schedule run of job \"nightly\" failed: boom";
  e.created_at = absl::Now();
  return e;
}

TEST(MailChannelTest, SendsTheAlertAndRefusesAServerWithoutStartTlsWhenTlsIsRequired) {
  const int port = testutil::FreePort();
  // The test program runs no child with arguments: a script of its own holds them.
  testutil::WorkDir dir("alerts-smtp");
  const std::string script = dir.path() + "/smtp-server";
  {
    std::ofstream out(script);
    // With exec the shell is replaced by Python, so the started process is the server itself and
    // not a shell waiting on it.
    out << "#!/bin/sh\nexec /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:" << port << "\n";
  }
  // A file made by ofstream is not executable. The block above has closed it by now, which also
  // flushes it; Linux refuses to execute a file still open for writing.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Unbuffered, because Python otherwise holds back output that does not go to a terminal, and the
  // wait for the message could miss it.
  testutil::Process server(script, {{"PYTHONUNBUFFERED", "1"}}, dir.path());
  ASSERT_TRUE(testutil::Eventually([&] { return Listens(port); }, kPatience)) << server.Output();

  model::AlertChannel ch;
  ch.name = "mail";
  ch.kind = kMail;
  ch.url = absl::StrCat("smtp://127.0.0.1:", port);
  ch.mail_from = "scheduler@example.com";
  // Two recipients in one string; the check for the second address below shows that the list
  // reaches the server whole.
  ch.mail_to = "ops@example.com, oncall@example.com";
  const model::AlertEntry alert = SomeAlert();
  const Delivery sent = Send(ch, alert, absl::Now());
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.answer, "250");
  EXPECT_TRUE(
      server.WaitForOutput(absl::StrCat("Message-ID: <", alert.key, "@scheduler>"), kPatience))
      << server.Output();
  const std::string out = server.Output();
  EXPECT_TRUE(absl::StrContains(out, "Subject: [scheduler] run_failed: nightly")) << out;
  EXPECT_TRUE(absl::StrContains(out, "oncall@example.com")) << out;
  EXPECT_TRUE(absl::StrContains(out, "failed: boom")) << out;

  // This server offers no STARTTLS: a channel that requires it sends nothing.
  ch.require_tls = true;
  // The first message is still in the output, so only a new key can show that nothing of this one
  // arrived.
  const model::AlertEntry second = SomeAlert();
  const Delivery refused = Send(ch, second, absl::Now());
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_FALSE(absl::StrContains(server.Output(), second.key)) << server.Output();
}

}  // namespace
}  // namespace sc::alerts
