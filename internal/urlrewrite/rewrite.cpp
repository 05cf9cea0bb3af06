/*
 * Replaces a leading URL prefix in plain text and within JSON. RewriteJSONContent parses the text
 * and gives the tree to RewriteAny, which calls RewriteJSONContent again for each string; JSON
 * nested in strings is thus unfolded level by level and encoded again on the way out.
 */
#include "internal/urlrewrite/rewrite.h"

#include "pkg/json/encode.h"
#include "pkg/json/parse.h"

namespace sc::urlrewrite {

std::optional<std::string> RewriteStringValue(std::string_view input, std::string_view old_prefix,
                                              std::string_view new_prefix) {
  if (old_prefix.empty() || new_prefix.empty() || !input.starts_with(old_prefix)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(new_prefix.size() + input.size() - old_prefix.size());
  out.append(new_prefix);
  out.append(input.substr(old_prefix.size()));
  return out;
}

Result<std::optional<std::string>> RewriteJSONContent(std::string_view input,
                                                      std::string_view old_prefix,
                                                      std::string_view new_prefix) {
  Result<json::Value> parsed = json::Parse(input);
  if (!parsed.ok()) {
    // Text that merely starts like a URL is not JSON, so the prefix rule gets its turn before the
    // parse error is returned.
    if (auto rewritten = RewriteStringValue(input, old_prefix, new_prefix)) return rewritten;
    return parsed.error();
  }
  // Leaves before encoding, since Marshal would sort and compact even an untouched document.
  if (!RewriteAny(&parsed.value(), old_prefix, new_prefix)) return std::optional<std::string>();
  Result<std::string> encoded = json::Marshal(*parsed);
  if (!encoded.ok()) return encoded.error();
  return std::optional<std::string>(std::move(encoded).value());
}

bool RewriteAny(json::Value* v, std::string_view old_prefix, std::string_view new_prefix) {
  switch (v->kind()) {
    case json::Value::Kind::kObject: {
      bool changed = false;
      for (auto& member : v->as_object()) {
        // The call stands left of ||, so it runs even when `changed` is already true; the other
        // way round, members after the first change would be skipped.
        changed = RewriteAny(&member.second, old_prefix, new_prefix) || changed;
      }
      return changed;
    }
    case json::Value::Kind::kArray: {
      bool changed = false;
      for (json::Value& element : v->as_array()) {
        changed = RewriteAny(&element, old_prefix, new_prefix) || changed;
      }
      return changed;
    }
    case json::Value::Kind::kString: {
      std::string& text = v->as_string();
      // A string may itself carry JSON (a serialised payload inside the payload); its URLs are
      // rewritten where they sit and the string then holds the new encoding.
      Result<std::optional<std::string>> inner = RewriteJSONContent(text, old_prefix, new_prefix);
      if (inner.ok() && inner->has_value()) {
        text = std::move(**inner);
        return true;
      }
      // Matters for text that is itself valid JSON without a change inside: with the prefix "1"
      // and the replacement "9", "123" parses as a number, stays as it is above, and becomes "923"
      // here.
      if (auto rewritten = RewriteStringValue(text, old_prefix, new_prefix)) {
        text = std::move(*rewritten);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string EscapeRegexPrefix(std::string_view prefix) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  // Room for the worst case, in which each character gets a backslash.
  out.reserve(prefix.size() * 2);
  for (char c : prefix) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace sc::urlrewrite
