#include "pkg/json/parse.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/json/syntax.h"

namespace sc::json {

const Error kEOF = Error::New("EOF");

bool Valid(std::string_view text) { return !internal::Scan(text).failed; }

Error CheckValid(std::string_view text) { return internal::Scan(text).ToError(); }

Result<Value> Parse(std::string_view text) {
  if (internal::SkipSpace(text, 0) == text.size()) return kEOF;
  if (Error err = CheckValid(text)) return err;
  Value v;
  internal::BuildFailure failure;
  if (internal::BuildValue(text, internal::SkipSpace(text, 0), &v, &failure) == std::string::npos) {
    return failure.ToError();
  }
  return v;
}

namespace internal {

namespace {

// A container under construction.
struct Frame {
  bool is_object = false;
  Value::Array elements;
  std::vector<Object::Member> members;
  std::string key;  // name of the member whose value is being built
};

// Reads a member name and its colon; `pos` is at the name's quote.
size_t ReadKey(std::string_view s, size_t pos, std::string* key) {
  pos = Unquote(s, pos, key);
  return SkipSpace(s, SkipSpace(s, pos) + 1);
}

}  // namespace

Error BuildFailure::ToError(std::string_view field) const {
  if (too_deep != 0) {
    return Error::Format("invalid character '%c' exceeded max depth", too_deep);
  }
  if (field.empty()) {
    return Error::Format("json: cannot unmarshal number %s into Go value of type float64",
                         bad_number);
  }
  return Error::Format("json: cannot unmarshal number %s into Go struct field %s of type float64",
                       bad_number, field);
}

size_t BuildValue(std::string_view s, size_t pos, Value* out, BuildFailure* failure) {
  std::vector<Frame> stack;
  for (;;) {
    // Build one scalar or empty container, or open a container and go on with its first element.
    Value v;
    switch (s[pos]) {
      case '{':
        if (stack.size() >= kMaxValueDepth) {
          failure->too_deep = '{';
          return std::string::npos;
        }
        pos = SkipSpace(s, pos + 1);
        if (s[pos] == '}') {
          ++pos;
          v = Object();
          break;
        }
        stack.emplace_back().is_object = true;
        pos = ReadKey(s, pos, &stack.back().key);
        continue;
      case '[':
        if (stack.size() >= kMaxValueDepth) {
          failure->too_deep = '[';
          return std::string::npos;
        }
        pos = SkipSpace(s, pos + 1);
        if (s[pos] == ']') {
          ++pos;
          v = Value::Array();
          break;
        }
        stack.emplace_back();
        continue;
      case '"': {
        std::string str;
        pos = Unquote(s, pos, &str);
        v = std::move(str);
        break;
      }
      case 't':
        v = true;
        pos += 4;
        break;
      case 'f':
        v = false;
        pos += 5;
        break;
      case 'n':
        pos += 4;
        break;
      default: {
        size_t end = NumberEnd(s, pos);
        double d = 0;
        if (ParseDouble(s.substr(pos, end - pos), &d)) {
          v = d;
        } else if (failure->bad_number.empty()) {
          // Go leaves null in its place and reports the first such number at the end.
          failure->bad_number = std::string(s.substr(pos, end - pos));
        }
        pos = end;
        break;
      }
    }

    // Attach the finished value to its container; close containers that end here.
    for (;;) {
      if (stack.empty()) {
        *out = std::move(v);
        return failure->bad_number.empty() ? pos : std::string::npos;
      }
      Frame& top = stack.back();
      if (top.is_object) {
        top.members.emplace_back(std::move(top.key), std::move(v));
      } else {
        top.elements.push_back(std::move(v));
      }
      pos = SkipSpace(s, pos);
      if (s[pos] == ',') {
        pos = SkipSpace(s, pos + 1);
        if (top.is_object) pos = ReadKey(s, pos, &top.key);
        break;
      }
      ++pos;  // '}' or ']'
      if (top.is_object) {
        v = Object::FromMembers(std::move(top.members));
      } else {
        v = std::move(top.elements);
      }
      stack.pop_back();
    }
  }
}

}  // namespace internal

}  // namespace sc::json
