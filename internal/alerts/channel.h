// Sending one alert to one channel: a web hook (a signed JSON POST) or mail over SMTP, both
// through libcurl. Each send is one blocking transfer under its own time limit; safe for
// concurrent use (every call has its own handle).
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/store/model/alert.h"

namespace sc::alerts {

// How a send went: `ok` when the peer took the alert (a 2xx answer, an SMTP server that
// accepted the message); `answer` what the peer said (its status and the start of its body);
// `error` why no usable answer came (a refused connection, a time-out, a TLS failure).
struct Delivery {
  bool ok = false;
  std::string answer;
  std::string error;
};

inline constexpr const char* kWebhook = "webhook";
inline constexpr const char* kMail = "mail";
// How long one send may take.
inline constexpr absl::Duration kSendTimeout = absl::Seconds(15);

// The JSON body of the alert as a web hook receives it.
std::string AlertBody(const model::AlertEntry& entry);

// "sha256=<hex HMAC-SHA256 of "<timestamp>.<body>" under secret>", the web hook's
// X-Alert-Signature.
std::string WebhookSignature(const std::string& secret, const std::string& timestamp,
                             const std::string& body);

// The mail message (headers and text) of the alert from `from` to `to`, sent at `now`.
std::string MailMessage(const model::AlertEntry& entry, const std::string& from,
                        const std::string& to, absl::Time now);

// Why the channel cannot be used as it is stored; empty when it can.
std::string ChannelProblem(const model::AlertChannel& channel);

// Sends `entry` to `channel` at `now`.
Delivery Send(const model::AlertChannel& channel, const model::AlertEntry& entry, absl::Time now);

}  // namespace sc::alerts
