#include "pkg/s3/presign_client.h"

#include <cstdint>

#include "absl/time/clock.h"
#include "pkg/s3/sigv4.h"
#include "pkg/s3/text.h"

namespace sc::s3 {

PresignClient::PresignClient(std::string endpoint, std::string access_key, std::string secret_key,
                             std::string region, Clock clock)
    : endpoint_(std::move(endpoint)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      region_(region.empty() ? std::string(kDefaultRegion) : std::move(region)),
      clock_(clock ? std::move(clock) : Clock([] { return absl::Now(); })),
      parsed_(ParseEndpoint(endpoint_)) {}

namespace {

// `endpoint` for an error text, without anything that may be user information: the part from
// the scheme's "//" (or the start) up to the last "@" goes, so that a password holding "/", "?"
// or "@" leaves nothing behind either ("https://user:secret@host" -> "https://host").
std::string WithoutUserInfo(std::string_view endpoint) {
  const size_t at = endpoint.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  const size_t sep = endpoint.find("://");
  const size_t start = (sep != std::string_view::npos && sep < at) ? sep + 3 : 0;
  return text::Cat(endpoint.substr(0, start), endpoint.substr(at + 1));
}

}  // namespace

Result<PresignClient::Endpoint> PresignClient::ParseEndpoint(std::string_view endpoint) {
  // Error texts reach logs and records; user information in an endpoint is a credential.
  auto bad = [&](std::string_view why) {
    return Error::Format("invalid endpoint \"%s\": %s", WithoutUserInfo(endpoint), why);
  };
  const size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  Endpoint ep;
  ep.scheme = text::ToLower(endpoint.substr(0, sep));
  if (ep.scheme != "http" && ep.scheme != "https") return bad("scheme is not http or https");
  std::string_view rest = endpoint.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("has a query or fragment");
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (authority.find('@') != std::string_view::npos) return bad("has user information");

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("malformed host");
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return bad("no host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>' ||
        c == '%') {
      return bad("malformed host");
    }
  }
  ep.authority = text::ToLower(host);
  if (!port.empty()) {
    uint64_t n = 0;
    if (!text::ParseUint(port, &n) || n == 0 || n > 65535) return bad("bad port");
    // HTTP clients leave a scheme's default port out of Host; the signature must agree.
    const bool is_default = (ep.scheme == "http" && n == 80) || (ep.scheme == "https" && n == 443);
    if (!is_default) ep.authority.append(text::Cat(":", std::to_string(n)));
  }
  ep.path = std::string(path);
  return ep;
}

Result<PresignedRequest> PresignClient::Presign(
    std::string_view method, std::string_view bucket, std::string_view key,
    std::vector<std::pair<std::string, std::string>> headers, absl::Duration expires) const {
  return PresignWithQuery(method, bucket, key, {}, std::move(headers), expires);
}

Result<PresignedRequest> PresignClient::PresignWithQuery(
    std::string_view method, std::string_view bucket, std::string_view key,
    std::vector<std::pair<std::string, std::string>> query,
    std::vector<std::pair<std::string, std::string>> headers, absl::Duration expires) const {
  if (!parsed_.ok()) return parsed_.error();
  if (bucket.empty()) return Error::New("bucket name is empty");
  if (expires < absl::Seconds(1) || expires > absl::Hours(24 * 7)) {
    return Error::New("expiry must be between 1 second and 7 days");
  }
  const Endpoint& ep = *parsed_;
  std::string uri = text::Cat(ep.path, "/", UriEncode(bucket, false));
  if (!key.empty()) uri.append(text::Cat("/", UriEncode(key, true)));

  PresignRequest req;
  req.method = std::string(method);
  req.canonical_uri = uri;
  req.headers = headers;
  req.query = std::move(query);
  req.headers.emplace_back("host", ep.authority);
  req.region = region_;
  req.service = "s3";
  req.time = absl::FromUnixSeconds(absl::ToUnixSeconds(clock_()));
  req.expires = absl::Seconds(absl::ToInt64Seconds(expires));

  PresignedRequest out;
  out.method = std::string(method);
  out.url = text::Cat(ep.scheme, "://", ep.authority, uri, "?",
                      PresignQuery(req, access_key_, secret_key_));
  out.headers = std::move(headers);
  return out;
}

Result<PresignedRequest> PresignClient::PresignGetObject(std::string_view bucket,
                                                         std::string_view key,
                                                         absl::Duration expires) const {
  if (key.empty()) return Error::New("object key is empty");
  return Presign("GET", bucket, key, {}, expires);
}

Result<PresignedRequest> PresignClient::PresignPutObject(std::string_view bucket,
                                                         std::string_view key,
                                                         std::string_view content_type,
                                                         absl::Duration expires) const {
  if (key.empty()) return Error::New("object key is empty");
  std::vector<std::pair<std::string, std::string>> headers;
  // libcurl drops a header whose value is all blanks, so a signed blank type would never be
  // sent and the service would refuse the signature: blank counts as no type.
  if (!text::IsBlank(content_type)) {
    headers.emplace_back("Content-Type", std::string(content_type));
  }
  return Presign("PUT", bucket, key, std::move(headers), expires);
}

}  // namespace sc::s3
