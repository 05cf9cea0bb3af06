#include "internal/jobdef/secrets.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pkg/json/encode.h"
#include "pkg/json/parse.h"
#include "pkg/json/syntax.h"

namespace sc::jobdef {
namespace {

constexpr std::string_view kSecretSuffix = "secretkey";
// The other endings, folded, of names that hold secrets: passwords, tokens, keys of APIs.
constexpr std::string_view kOtherSecretSuffixes[] = {
    "password", "passwd", "token", "secret", "apikey", "privatekey", "credentials"};
// What the members beside a secret that name its service and account end in, folded.
constexpr std::string_view kEndpointSuffix = "endpoint";
constexpr std::string_view kAccessKeySuffix = "accesskey";
constexpr std::string_view kCompanionSuffixes[] = {kEndpointSuffix, kAccessKeySuffix, "url",
                                                   "host",          "user",           "username"};
// The Kelvin sign and the long s, which the parameter decoder folds onto k and s.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";
constexpr std::string_view kLongS = "\xC5\xBF";

// `s` lower-cased as the parameter decoder compares member names.
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, kKelvin.size()) == kKelvin) {
      out.push_back('k');
      i += kKelvin.size();
    } else if (s.substr(i, kLongS.size()) == kLongS) {
      out.push_back('s');
      i += kLongS.size();
    } else {
      char c = s[i++];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    }
  }
  return out;
}

// The first bytes of `s` that fold to `n` characters.
std::string_view FoldedPrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t folded = 0; folded < n && i < s.size(); ++folded) {
    if (s.substr(i, kKelvin.size()) == kKelvin) {
      i += kKelvin.size();
    } else if (s.substr(i, kLongS.size()) == kLongS) {
      i += kLongS.size();
    } else {
      ++i;
    }
  }
  return s.substr(0, i);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ending that makes the folded name a secret's, or empty.
std::string_view SecretSuffixOf(std::string_view folded) {
  if (EndsWith(folded, kSecretSuffix)) return kSecretSuffix;
  for (std::string_view suffix : kOtherSecretSuffixes) {
    if (EndsWith(folded, suffix)) return suffix;
  }
  return {};
}

// Where the password of a URL's user information is in the string `s` ("scheme://user:password@
// host..."): its begin and end, or none.
std::optional<std::pair<size_t, size_t>> URLPassword(std::string_view s) {
  const size_t scheme = s.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (size_t i = 0; i < scheme; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  const size_t authority = scheme + 3;
  const size_t authority_end = s.find_first_of("/?#", authority);
  const std::string_view auth = s.substr(
      authority, (authority_end == std::string_view::npos ? s.size() : authority_end) - authority);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return std::pair{authority + colon + 1, authority + at};
}

// The walk below reads only text that json::Valid has accepted, with the JSON package's own
// lexical helpers.
using json::internal::SkipSpace;
using json::internal::SkipValue;

// The content of the string literal that starts at `pos`.
std::string Unquote(std::string_view s, size_t pos) {
  std::string out;
  json::internal::Unquote(s, pos, &out);
  return out;
}

// Where a member sits: member names and array positions from the top, ending with its own name.
using Path = std::vector<std::string>;

std::string NameStep(std::string name) { return "m" + std::move(name); }
std::string IndexStep(size_t i) { return "i" + std::to_string(i); }

// Calls `visit` for every object member in text order, with the member's path and decoded name
// and the position where its value starts. When `visit` returns true the value is not entered
// (its members are not visited). Works without recursion, so any valid nesting depth is fine.
void WalkMembers(std::string_view s,
                 const std::function<bool(const Path&, const std::string&, size_t)>& visit) {
  struct Frame {
    bool object;
    size_t next_index;
  };
  std::vector<Frame> frames;  // the open containers; `path` has one step per frame but the first
  Path path;
  // Opens the value at `pos` when it is a container; returns where scanning goes on.
  auto enter = [&](size_t pos) {
    if (s[pos] == '{' || s[pos] == '[') {
      frames.push_back({s[pos] == '{', 0});
      return pos + 1;
    }
    return SkipValue(s, pos);
  };
  size_t pos = enter(SkipSpace(s, 0));
  while (!frames.empty()) {
    pos = SkipSpace(s, pos);
    const char c = s[pos];
    if (c == ',') {
      ++pos;
      continue;
    }
    if (c == '}' || c == ']') {
      ++pos;
      frames.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    if (frames.back().object) {
      std::string name;
      const size_t key_end = json::internal::Unquote(s, pos, &name);
      pos = SkipSpace(s, SkipSpace(s, key_end) + 1);  // past the colon
      path.push_back(NameStep(name));
      if (visit(path, name, pos) || (s[pos] != '{' && s[pos] != '[')) {
        pos = SkipValue(s, pos);
        path.pop_back();
      } else {
        pos = enter(pos);
      }
    } else {
      const size_t index = frames.back().next_index++;
      if (s[pos] == '{' || s[pos] == '[') {
        path.push_back(IndexStep(index));
        pos = enter(pos);
      } else {
        pos = SkipValue(s, pos);
      }
    }
  }
}

struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// `s` with the (ordered, disjoint) edits applied.
std::string Apply(std::string_view s, const std::vector<Edit>& edits) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (const Edit& e : edits) {
    out.append(s.substr(pos, e.begin - pos));
    out.append(e.text);
    pos = e.end;
  }
  out.append(s.substr(pos));
  return out;
}

// Whether text that is not valid JSON could hold a secret member: its name could be spelled out
// or hidden in an escape.
bool MayNameSecret(std::string_view s) {
  const std::string folded = Fold(s);
  if (folded.find(kSecretSuffix) != std::string::npos) return true;
  for (std::string_view suffix : kOtherSecretSuffixes) {
    if (folded.find(suffix) != std::string::npos) return true;
  }
  return s.find("\\u") != std::string_view::npos ||
         (s.find("://") != std::string_view::npos && s.find('@') != std::string_view::npos);
}

std::string QuotedMask() {
  std::string q = "\"";
  q.append(kSecretMask);
  q.push_back('"');
  return q;
}

// One side of a job's services: the place of the object that holds its members and the folded
// prefix of their names ("source" for `sourceSecretKey`, `sourceEndpoint`, ...).
using Side = std::pair<Path, std::string>;
// A side and one of the suffixes naming its service or account.
using Companion = std::pair<Side, std::string_view>;

// What the parameter decoder reads for the members that name the service and account of
// `sides`: per member, the last value that is not null, a string unescaped, anything else as its
// text. Secret values are not entered, as in the other walks.
std::map<Companion, std::string> ReadCompanions(std::string_view s, const std::set<Side>& sides) {
  std::map<Companion, std::string> out;
  WalkMembers(s, [&](const Path& path, const std::string& name, size_t pos) {
    if (IsSecretParamName(name)) return true;
    const std::string folded = Fold(name);
    for (std::string_view suffix : kCompanionSuffixes) {
      if (!EndsWith(folded, suffix)) continue;
      Side side{Path(path.begin(), path.end() - 1),
                folded.substr(0, folded.size() - suffix.size())};
      if (!sides.contains(side)) continue;
      const std::string_view value = s.substr(pos, SkipValue(s, pos) - pos);
      if (value == "null") continue;
      out[{std::move(side), suffix}] = value[0] == '"' ? Unquote(s, pos) : std::string(value);
    }
    return false;
  });
  return out;
}

Error MustBeGivenAgain(const std::string& secret_name) {
  const std::string folded = Fold(secret_name);
  if (SecretSuffixOf(folded) != kSecretSuffix) {
    return Error::Format("%s must be given again when the service or account beside it changes",
                         secret_name);
  }
  const std::string prefix(FoldedPrefix(secret_name, folded.size() - kSecretSuffix.size()));
  if (prefix.empty()) {
    return Error::Format("%s must be given again when endpoint or accessKey changes", secret_name);
  }
  return Error::Format("%s must be given again when %sEndpoint or %sAccessKey changes", secret_name,
                       prefix, prefix);
}

}  // namespace

bool IsSecretParamName(std::string_view name) { return !SecretSuffixOf(Fold(name)).empty(); }

std::string MaskURLPassword(std::string_view s) {
  const std::optional<std::pair<size_t, size_t>> at = URLPassword(s);
  if (!at) return std::string(s);
  std::string out(s.substr(0, at->first));
  out.append(kSecretMask);
  out.append(s.substr(at->second));
  return out;
}

std::string MaskSecrets(std::string_view params) {
  if (!json::Valid(params)) {
    return MayNameSecret(params) ? std::string(kSecretMask) : std::string(params);
  }
  std::vector<Edit> edits;
  WalkMembers(params, [&](const Path&, const std::string& name, size_t pos) {
    const size_t end = SkipValue(params, pos);
    if (!IsSecretParamName(name)) {
      if (params[pos] == '"') {
        // A URL with a password in its user information ("https://user:pw@host").
        const std::string value = Unquote(params, pos);
        if (URLPassword(value)) edits.push_back({pos, end, json::Quote(MaskURLPassword(value))});
      }
      return false;
    }
    const std::string_view value = params.substr(pos, end - pos);
    if (value != "null" && value != "\"\"") edits.push_back({pos, end, QuotedMask()});
    return true;
  });
  return Apply(params, edits);
}

Result<std::string> RestoreMaskedSecrets(std::string_view updated, std::string_view stored) {
  if (!json::Valid(updated)) {
    if (updated == kSecretMask && MaskSecrets(stored) == kSecretMask) return std::string(stored);
    return std::string(updated);
  }
  if (!json::Valid(stored)) return std::string(updated);

  // Duplicate members: when `updated` repeats a member as often as `stored` does, they are
  // paired in order, so that a text sent back unchanged comes back byte for byte; otherwise every
  // mask gets the last stored value, the one a decoder keeps.
  std::map<Path, std::vector<std::string_view>> secrets;
  // Stored URLs with a password, by place: their masked form and their text.
  std::map<Path, std::vector<std::pair<std::string, std::string_view>>> urls;
  WalkMembers(stored, [&](const Path& path, const std::string& name, size_t pos) {
    const std::string_view value = stored.substr(pos, SkipValue(stored, pos) - pos);
    if (!IsSecretParamName(name)) {
      if (stored[pos] == '"') {
        const std::string text = Unquote(stored, pos);
        if (URLPassword(text)) urls[path].push_back({MaskURLPassword(text), value});
      }
      return false;
    }
    secrets[path].push_back(value);
    return true;
  });

  struct Masked {
    Path path;
    std::string name;
    size_t begin, end, occurrence;
  };
  std::vector<Masked> masked;
  std::map<Path, size_t> occurrences;
  std::vector<Edit> url_edits;
  WalkMembers(updated, [&](const Path& path, const std::string& name, size_t pos) {
    if (!IsSecretParamName(name)) {
      // A masked URL password stands for the stored one only in the very URL it was stored in:
      // the same scheme, user, host and the rest, at the same place.
      if (updated[pos] != '"') return false;
      auto it = urls.find(path);
      if (it == urls.end()) return false;
      const std::string text = Unquote(updated, pos);
      const std::optional<std::pair<size_t, size_t>> at = URLPassword(text);
      if (!at || text.substr(at->first, at->second - at->first) != kSecretMask) return false;
      for (const auto& [masked_form, original] : it->second) {
        if (masked_form == text) {
          url_edits.push_back({pos, SkipValue(updated, pos), std::string(original)});
          break;
        }
      }
      return false;
    }
    const size_t occurrence = occurrences[path]++;
    const size_t end = SkipValue(updated, pos);
    if (updated[pos] == '"' && Unquote(updated, pos) == kSecretMask) {
      masked.push_back({path, name, pos, end, occurrence});
    }
    return true;
  });

  std::vector<Edit> edits = std::move(url_edits);
  std::vector<std::pair<const Masked*, Side>> restored;
  for (const Masked& m : masked) {
    auto it = secrets.find(m.path);
    if (it == secrets.end()) continue;
    const std::vector<std::string_view>& values = it->second;
    const bool paired = occurrences[m.path] == values.size();
    edits.push_back({m.begin, m.end, std::string(paired ? values[m.occurrence] : values.back())});
    const std::string folded = Fold(m.name);
    restored.push_back({&m,
                        {Path(m.path.begin(), m.path.end() - 1),
                         folded.substr(0, folded.size() - SecretSuffixOf(folded).size())}});
  }
  // Both walks go in text order, so the URL edits and the secret edits interleave by position.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  if (restored.empty()) return Apply(updated, edits);

  std::set<Side> sides;
  for (const auto& [m, side] : restored) sides.insert(side);
  const std::map<Companion, std::string> now = ReadCompanions(updated, sides);
  const std::map<Companion, std::string> before = ReadCompanions(stored, sides);
  auto read = [](const std::map<Companion, std::string>& values, const Companion& c) {
    auto it = values.find(c);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  for (const auto& [m, side] : restored) {
    for (std::string_view suffix : kCompanionSuffixes) {
      const Companion c{side, suffix};
      if (read(now, c) != read(before, c)) return MustBeGivenAgain(m->name);
    }
  }
  return Apply(updated, edits);
}

}  // namespace sc::jobdef
