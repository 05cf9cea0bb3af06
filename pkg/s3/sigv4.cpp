#include "pkg/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>

#include "pkg/s3/text.h"

namespace sc::s3 {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::string ToHex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Header values are signed trimmed, with inner runs of spaces folded to one.
std::string CanonicalHeaderValue(std::string_view v) {
  v = text::Trim(v);
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return ToHex(digest, sizeof digest);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string UriEncode(std::string_view in, bool keep_slash) {
  std::string out;
  out.reserve(in.size() * 3);
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0f]);
    }
  }
  return out;
}

std::string PresignQuery(const PresignRequest& req, std::string_view access_key,
                         std::string_view secret_key) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const std::string amz_date = absl::FormatTime("%Y%m%dT%H%M%SZ", req.time, utc);
  const std::string date = absl::FormatTime("%Y%m%d", req.time, utc);
  const std::string scope = text::Cat(date, "/", req.region, "/", req.service, "/aws4_request");

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    headers.emplace_back(text::ToLower(name), CanonicalHeaderValue(value));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers.append(text::Cat(name, ":", value, "\n"));
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers.append(name);
  }

  std::vector<std::pair<std::string, std::string>> params = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", text::Cat(access_key, "/", scope)},
      {"X-Amz-Date", amz_date},
      {"X-Amz-Expires", std::to_string(absl::ToInt64Seconds(req.expires))},
      {"X-Amz-SignedHeaders", signed_headers},
  };
  params.insert(params.end(), req.query.begin(), req.query.end());
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(encoded.begin(), encoded.end());
  std::string query;
  for (const auto& [k, v] : encoded) {
    if (!query.empty()) query.push_back('&');
    query.append(text::Cat(k, "=", v));
  }

  const std::string canonical_request =
      text::Cat(req.method, "\n", req.canonical_uri, "\n", query, "\n", canonical_headers, "\n",
                signed_headers, "\n", "UNSIGNED-PAYLOAD");
  const std::string string_to_sign =
      text::Cat("AWS4-HMAC-SHA256\n", amz_date, "\n", scope, "\n", Sha256Hex(canonical_request));

  const std::string k_date = HmacSha256(text::Cat("AWS4", secret_key), date);
  const std::string k_region = HmacSha256(k_date, req.region);
  const std::string k_service = HmacSha256(k_region, req.service);
  const std::string k_signing = HmacSha256(k_service, "aws4_request");
  const std::string sig = HmacSha256(k_signing, string_to_sign);

  query.append("&X-Amz-Signature=");
  query.append(ToHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
  return query;
}

}  // namespace sc::s3
