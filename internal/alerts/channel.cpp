/*
 * Delivers one alert over one channel with libcurl, as a signed JSON POST or as a plain text mail,
 * and reports the result in a Delivery. Send is the way in: it checks the channel, prepares curl
 * and picks SendWebhook or SendMail, both of which get their handle from NewTransfer. The
 * functions that build the body, signature and message use no network. The time comes from the
 * caller, and the functions here keep no state between sends.
 */
#include "internal/alerts/channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "pkg/json/encode.h"
#include "pkg/s3/curl_handles.h"
#include "pkg/s3/sigv4.h"

namespace sc::alerts {

namespace {

// The most of a peer's answer kept in an attempt's record.
constexpr size_t kAnswerLimit = 1024;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte such as 0x9c in a signed char would be negative and index outside the
  // digits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string FormatRFC3339(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", t, absl::UTCTimeZone());
}

// Returns the full length even when part is dropped, because curl ends a transfer whose callback
// takes less than it was given. After 1000 bytes, a piece of 500 adds only 24.
size_t KeepAnswer(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (out->size() < kAnswerLimit) out->append(data, std::min(len, kAnswerLimit - out->size()));
  return len;
}

// Only a view: the message must live until the transfer is over.
struct Upload {
  std::string_view data;
  size_t pos = 0;
};

// Copies the next piece that fits curl's buffer; at the end the length is 0, which tells curl that
// the upload is complete.
size_t ReadUpload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t len = std::min(size * n, up->data.size() - up->pos);
  std::memcpy(buf, up->data.data() + up->pos, len);
  up->pos += len;
  return len;
}

std::vector<std::string> Recipients(const std::string& to) {
  std::vector<std::string> out;
  // Blank pieces are skipped, so "a@b, ,c@d" gives two recipients and " , " gives none.
  for (absl::string_view one : absl::StrSplit(to, ',', absl::SkipWhitespace())) {
    out.emplace_back(absl::StripAsciiWhitespace(one));
  }
  return out;
}

// The handle's common options: the URL, the time limit, no signals, errors into `errbuf`.
s3::CurlEasyPtr NewTransfer(const std::string& url, const char* protocols, char* errbuf) {
  s3::CurlEasyPtr easy(curl_easy_init());
  if (!easy) return easy;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // Limits the handle to the schemes its channel kind may use, whatever the url says.
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, protocols);
  // Without this curl may use signals for time-outs, which does not suit a program with threads.
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(absl::ToInt64Milliseconds(kSendTimeout)));
  // curl keeps this pointer, so the caller's buffer must outlive the transfer.
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
  return easy;
}

std::string TransferError(CURLcode code, const char* errbuf) {
  // curl does not fill the buffer for every error; the code's general text stands in then.
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

Delivery SendWebhook(const model::AlertChannel& channel, const model::AlertEntry& entry,
                     absl::Time now) {
  Delivery out;
  // Built once, so that the bytes signed are exactly the bytes sent.
  const std::string body = AlertBody(entry);
  const std::string timestamp = absl::StrCat(absl::ToUnixSeconds(now));
  char errbuf[CURL_ERROR_SIZE] = {};
  s3::CurlEasyPtr easy = NewTransfer(channel.url, "http,https", errbuf);
  if (!easy) {
    out.error = "curl_easy_init failed";
    return out;
  }
  curl_slist* raw = nullptr;
  // curl_slist_append copies each string, so these temporaries may go. "Expect:" without a value
  // stops curl from sending its own Expect header and waiting for a 100 answer.
  for (const std::string& h :
       {std::string("Content-Type: application/json"),
        absl::StrCat("X-Alert-Timestamp: ", timestamp),
        absl::StrCat("X-Alert-Signature: ", WebhookSignature(channel.secret, timestamp, body)),
        absl::StrCat("Idempotency-Key: ", entry.key), std::string("Expect:")}) {
    raw = curl_slist_append(raw, h.c_str());
  }
  s3::CurlSlistPtr headers(raw);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  // curl does not copy the body, which therefore has to stay alive until curl_easy_perform
  // returns.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::string answer;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) {
    out.error = TransferError(code, errbuf);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status is no curl error, so it is judged here. Redirects are not followed by
  // default, so a 302 counts as a refusal.
  out.ok = status >= 200 && status < 300;
  // The space is added only before a body: "200 taken", but plain "204".
  out.answer = absl::StrCat(status, answer.empty() ? "" : " ", answer);
  return out;
}

Delivery SendMail(const model::AlertChannel& channel, const model::AlertEntry& entry,
                  absl::Time now) {
  Delivery out;
  const std::string message = MailMessage(entry, channel.mail_from, channel.mail_to, now);
  char errbuf[CURL_ERROR_SIZE] = {};
  s3::CurlEasyPtr easy = NewTransfer(channel.url, "smtp,smtps", errbuf);
  if (!easy) {
    out.error = "curl_easy_init failed";
    return out;
  }
  curl_slist* raw = nullptr;
  for (const std::string& to : Recipients(channel.mail_to)) {
    raw = curl_slist_append(raw, absl::StrCat("<", to, ">").c_str());
  }
  s3::CurlSlistPtr rcpt(raw);
  const std::string from = absl::StrCat("<", channel.mail_from, ">");
  curl_easy_setopt(easy.get(), CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  // Without a username no login is set; with one, the channel's secret serves as the password.
  if (!channel.username.empty()) {
    curl_easy_setopt(easy.get(), CURLOPT_USERNAME, channel.username.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PASSWORD, channel.secret.c_str());
  }
  // smtps:// is TLS from the first byte; on smtp:// the connection is upgraded with STARTTLS
  // when the server offers it, and must be when the channel says so.
  curl_easy_setopt(easy.get(), CURLOPT_USE_SSL,
                   static_cast<long>(channel.require_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  Upload up{message};
  curl_easy_setopt(easy.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(easy.get(), CURLOPT_READDATA, &up);
  const CURLcode code = curl_easy_perform(easy.get());
  // Read before the error check, because a mail the server refuses is a curl error and the
  // server's reply code is still worth recording.
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    out.error = TransferError(code, errbuf);
    // Zero means that no reply code was received, so `answer` stays empty.
    if (status != 0) out.answer = absl::StrCat(status);
    return out;
  }
  out.ok = true;
  out.answer = absl::StrCat(status);
  return out;
}

}  // namespace

std::string AlertBody(const model::AlertEntry& entry) {
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(entry.key);
  w.Key("kind").String(entry.kind);
  w.Key("jobId").String(entry.job_config_id.Hex());
  w.Key("jobName").String(entry.job_name);
  // An alert without a run keeps this member, as an empty string.
  w.Key("executionId").String(entry.execution_id.IsZero() ? "" : entry.execution_id.Hex());
  w.Key("text").String(entry.text);
  w.Key("count").Int(entry.count);
  w.Key("createdAt").String(FormatRFC3339(entry.created_at));
  w.EndObject();
  return w.text();
}

std::string WebhookSignature(const std::string& secret, const std::string& timestamp,
                             const std::string& body) {
  // The signed text is the timestamp, a dot and the body, so a receiver must join the header's
  // value and the raw body in the same way.
  return absl::StrCat("sha256=", Hex(s3::HmacSha256(secret, absl::StrCat(timestamp, ".", body))));
}

std::string MailMessage(const model::AlertEntry& entry, const std::string& from,
                        const std::string& to, absl::Time now) {
  std::string subject = absl::StrCat("[scheduler] ", entry.kind, ": ", entry.job_name);
  // The count includes this alert, so 1 adds nothing here or to the text below.
  if (entry.count > 1) absl::StrAppend(&subject, " (", entry.count, " alerts)");
  // A header line must not be broken by a job's name.
  std::replace_if(
      subject.begin(), subject.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  std::string text = entry.text;
  if (entry.count > 1) {
    absl::StrAppend(&text, "\r\n\r\n", entry.count - 1,
                    " more alerts of this job and kind were grouped into this one.");
  }
  // The blank line parts headers from text. The Message-ID comes from the alert's key, so sending
  // the same alert again repeats the same id.
  return absl::StrCat(
      "Date: ", absl::FormatTime("%a, %d %b %Y %H:%M:%S +0000", now, absl::UTCTimeZone()), "\r\n",
      "From: <", from, ">\r\n", "To: ", to, "\r\n", "Subject: ", subject, "\r\n", "Message-ID: <",
      entry.key, "@scheduler>\r\n", "MIME-Version: 1.0\r\n",
      "Content-Type: text/plain; charset=utf-8\r\n", "\r\n", text, "\r\n");
}

// Returns an empty string for a usable channel, otherwise the first problem found. The url is
// lower-cased for the comparison only; `kind` must match exactly.
std::string ChannelProblem(const model::AlertChannel& channel) {
  const std::string url = absl::AsciiStrToLower(channel.url);
  if (channel.kind == kWebhook) {
    if (!absl::StartsWith(url, "http://") && !absl::StartsWith(url, "https://")) {
      return "a web hook's url must start with http:// or https://";
    }
    return "";
  }
  if (channel.kind == kMail) {
    if (!absl::StartsWith(url, "smtp://") && !absl::StartsWith(url, "smtps://")) {
      return "a mail channel's url must start with smtp:// or smtps://";
    }
    if (channel.mail_from.empty()) return "a mail channel needs mailFrom";
    if (Recipients(channel.mail_to).empty()) return "a mail channel needs mailTo";
    return "";
  }
  return R"(kind must be "webhook" or "mail")";
}

Delivery Send(const model::AlertChannel& channel, const model::AlertEntry& entry, absl::Time now) {
  // Checked on every send, so a stored channel that is unusable gives a failed Delivery without
  // any connection.
  if (std::string problem = ChannelProblem(channel); !problem.empty()) {
    return Delivery{false, "", problem};
  }
  // Has to come before the first curl_easy_init, which both senders reach through NewTransfer.
  if (Error err = s3::EnsureCurlGlobalInit()) return Delivery{false, "", err.message()};
  // The check above lets only two kinds through, so what is not a web hook is mail.
  return channel.kind == kWebhook ? SendWebhook(channel, entry, now)
                                  : SendMail(channel, entry, now);
}

}  // namespace sc::alerts
