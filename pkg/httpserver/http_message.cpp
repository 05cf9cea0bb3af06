/*
 * Edits and searches header lists, lays out blocks of fixed fields as head text, and decodes query
 * strings and paths. Lookups go through the list's own fields first and then the block's, while
 * edits touch only the own fields. Query text is split into pairs and names before its escapes are
 * decoded, and both query and path decoding run through Unescape, which differs for them only in
 * how it treats a plus sign.
 */
#include "pkg/httpserver/http_message.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace sc {

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void HttpHeaders::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return AsciiEqualsIgnoreCase(f.name, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  // An index, since erasing shifts elements. It stays right because only matches after the first
  // are dropped: setting X in A, X, B, x gives keep 1, drops index 3 and overwrites index 1.
  const size_t keep = static_cast<size_t>(first - fields_.begin());
  size_t i = 0;
  std::erase_if(fields_, [&](const Field& f) {
    const bool drop = i != keep && AsciiEqualsIgnoreCase(f.name, name);
    ++i;
    return drop;
  });
  // The name is moved only here because the predicate above still compares against it.
  fields_[keep] = Field{std::move(name), std::move(value)};
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return AsciiEqualsIgnoreCase(f.name, name); });
}

// Fields are checked and laid out in one pass; a throw leaves no block behind, so a finished
// block's text matches its fields.
HttpHeaders::Block::Block(std::vector<Field> fields) : fields_(std::move(fields)) {
  for (const Field& f : fields_) {
    if (!IsHttpFieldName(f.name)) {
      throw std::invalid_argument("header block: field name is not a token: " + f.name);
    }
    // The length 3 is given because a view made from the bare literal would end before the NUL.
    // This check must precede AppendHttpField, which would quietly turn CR and LF into spaces.
    if (f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("header block: field value with CR, LF or NUL: " + f.name);
    }
    for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Date"}) {
      if (AsciiEqualsIgnoreCase(f.name, own)) {
        throw std::invalid_argument("header block: the server writes " + f.name + " itself");
      }
    }
    AppendHttpField(text_, f.name, f.value);
    text_ += "\r\n";
  }
}

bool HttpHeaders::Has(std::string_view name) const {
  auto named = [&](const Field& f) { return AsciiEqualsIgnoreCase(f.name, name); };
  return std::any_of(fields_.begin(), fields_.end(), named) ||
         (block_ != nullptr &&
          std::any_of(block_->fields().begin(), block_->fields().end(), named));
}

// An own field hides a block field of the same name. A missing field and an empty value both give
// an empty view; Has tells them apart.
std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (AsciiEqualsIgnoreCase(f.name, name)) return f.value;
  }
  if (block_ != nullptr) {
    for (const Field& f : block_->fields()) {
      if (AsciiEqualsIgnoreCase(f.name, name)) return f.value;
    }
  }
  return {};
}

std::vector<std::string_view> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (AsciiEqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  if (block_ != nullptr) {
    for (const Field& f : block_->fields()) {
      if (AsciiEqualsIgnoreCase(f.name, name)) out.push_back(f.value);
    }
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%4" at i = 0, 2 >= 2 fails, while "%41" has size 3 and
      // passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop steps past the percent sign. Decoded bytes are not read
      // again, so "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> UnescapeQueryComponent(std::string_view s) { return Unescape(s, true); }

std::optional<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }

HttpQuery ParseQuery(std::string_view raw_query) {
  HttpQuery out;
  while (!raw_query.empty()) {
    std::string_view pair;
    const size_t amp = raw_query.find('&');
    if (amp == std::string_view::npos) {
      pair = raw_query;
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    // Semicolons used to separate pairs too; such a pair is ambiguous, so it is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair;
    std::string_view value;
    // Only the first equals sign splits, so "eq=a=b" has the value "a=b"; without one the whole
    // pair is a name with an empty value.
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding after the split keeps an escaped "%26" or "%3D" as data instead of a separator.
    std::optional<std::string> k = UnescapeQueryComponent(key);
    std::optional<std::string> v = UnescapeQueryComponent(value);
    if (!k || !v) continue;
    out[std::move(*k)].push_back(std::move(*v));
  }
  return out;
}

// Parses the whole query again on every call, so a caller that needs several parameters does
// better to keep the result of Query().
std::string HttpRequest::QueryValue(std::string_view name) const {
  HttpQuery q = Query();
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace sc
