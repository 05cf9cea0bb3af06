#include "internal/urlrewrite/rewrite.h"

#include "pkg/json/encode.h"
#include "pkg/json/parse.h"

namespace sc::urlrewrite {

std::optional<std::string> rewriteStringValue(std::string_view input, std::string_view oldPrefix,
                                              std::string_view newPrefix) {
  if (oldPrefix.empty() || newPrefix.empty() || !input.starts_with(oldPrefix)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(newPrefix.size() + input.size() - oldPrefix.size());
  out.append(newPrefix);
  out.append(input.substr(oldPrefix.size()));
  return out;
}

Result<std::optional<std::string>> rewriteJSONContent(std::string_view input,
                                                      std::string_view oldPrefix,
                                                      std::string_view newPrefix) {
  Result<json::Value> parsed = json::Parse(input);
  if (!parsed.ok()) {
    if (auto rewritten = rewriteStringValue(input, oldPrefix, newPrefix)) return rewritten;
    return parsed.error();
  }
  if (!rewriteAny(&parsed.value(), oldPrefix, newPrefix)) return std::optional<std::string>();
  Result<std::string> encoded = json::Marshal(*parsed);
  if (!encoded.ok()) return encoded.error();
  return std::optional<std::string>(std::move(encoded).value());
}

bool rewriteAny(json::Value* v, std::string_view oldPrefix, std::string_view newPrefix) {
  switch (v->kind()) {
    case json::Value::Kind::kObject: {
      bool changed = false;
      for (auto& member : v->as_object()) {
        changed = rewriteAny(&member.second, oldPrefix, newPrefix) || changed;
      }
      return changed;
    }
    case json::Value::Kind::kArray: {
      bool changed = false;
      for (json::Value& element : v->as_array()) {
        changed = rewriteAny(&element, oldPrefix, newPrefix) || changed;
      }
      return changed;
    }
    case json::Value::Kind::kString: {
      std::string& text = v->as_string();
      // A string may itself carry JSON (a serialised payload inside the payload); its URLs are
      // rewritten where they sit and the string then holds the new encoding.
      Result<std::optional<std::string>> inner = rewriteJSONContent(text, oldPrefix, newPrefix);
      if (inner.ok() && inner->has_value()) {
        text = std::move(**inner);
        return true;
      }
      if (auto rewritten = rewriteStringValue(text, oldPrefix, newPrefix)) {
        text = std::move(*rewritten);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string escapeRegexPrefix(std::string_view prefix) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(prefix.size() * 2);
  for (char c : prefix) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace sc::urlrewrite
