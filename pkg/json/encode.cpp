/*
 * Produces compact JSON text laid out as Go's encoder does, from value trees, from single strings
 * and numbers, from existing JSON text, or from a sequence of writer calls. Trees are encoded
 * recursively, and the writer uses the same string and number routines. The writer keeps a stack
 * of open containers and consults it on each call to place commas and reject calls out of order.
 * Its first error sticks and turns later calls into no-ops until Finish reports it, so calls can
 * be chained unchecked.
 */
#include "pkg/json/encode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "pkg/json/parse.h"
#include "pkg/json/syntax.h"

namespace sc::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes d1.d2d3...dn x 10^exponent the way Go's strconv 'f' format with the shortest digits
// does: all digits, padded with zeros, never an exponent.
void AppendPlain(std::string* out, std::string_view digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // A number below one: 0.00123 arrives as digits "123" with exponent -3, so point is -2 and two
  // zeros go between "0." and the digits.
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits);
  } else if (point >= n) {
    // A whole number: 1200 arrives as "12" with exponent 3, so point is 4 and two zeros are added.
    // Zero itself is "0" with exponent 0 and gets none.
    out->append(digits);
    out->append(static_cast<size_t>(point - n), '0');
  } else {
    // The point falls inside the digits: "125" with exponent 1 splits after two digits into 12.5.
    out->append(digits.substr(0, point));
    out->push_back('.');
    out->append(digits.substr(point));
  }
}

// The depth argument counts the containers around v. An error can leave partial text in out, which
// AppendCompact trims away.
Error AppendValue(std::string* out, const Value& v, size_t depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return Error();
    case Value::Kind::kBool:
      out->append(v.as_bool() ? "true" : "false");
      return Error();
    case Value::Kind::kNumber:
      return AppendNumber(out, v.as_number());
    case Value::Kind::kString:
      AppendQuoted(out, v.as_string());
      return Error();
    case Value::Kind::kArray: {
      // Limits the recursion. Only containers are checked, so a scalar may still sit inside the
      // deepest one allowed.
      if (depth >= internal::kMaxValueDepth) return Error::New("json: exceeded max depth");
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        if (Error err = AppendValue(out, e, depth + 1)) return err;
      }
      out->push_back(']');
      return Error();
    }
    case Value::Kind::kObject: {
      if (depth >= internal::kMaxValueDepth) return Error::New("json: exceeded max depth");
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.as_object()) {
        if (!first) out->push_back(',');
        first = false;
        AppendQuoted(out, name);
        out->push_back(':');
        if (Error err = AppendValue(out, member, depth + 1)) return err;
      }
      out->push_back('}');
      return Error();
    }
  }
  return Error();
}

}  // namespace

Error AppendNumber(std::string* out, double f) {
  // NaN and the infinities must be turned away first: to_chars spells them as words, without the
  // exponent that the code below looks for.
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(f)) {
    return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // to_chars gives the shortest digits that read back to f; only their layout is Go's own.
  char buf[64];
  // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
  // buffer cannot run out.
  auto result = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));  // [-]d[.ddd]e(+|-)dd[d]
  if (sci.front() == '-') {
    out->push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  // For 12.5 the text is 1.25e+01, which leaves digits "125" here and exponent 1 below.
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  const double magnitude = std::fabs(f);
  // Zero needs its own test because it lies below the 1e-6 bound. Negative zero comes out as -0,
  // its sign having been written above.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendPlain(out, digits, exponent);
    return Error();
  }
  // Exponent form: Go pads the exponent to two digits and then drops the padding of a negative
  // one; a positive exponent here is at least 21, so the result is the exponent unpadded.
  out->push_back(digits[0]);
  if (digits.size() > 1) {
    out->push_back('.');
    out->append(digits, 1, std::string::npos);
  }
  out->push_back('e');
  out->push_back(exponent < 0 ? '-' : '+');
  // Examples of this form are 1.5e-7, from digits "15" and exponent -7, and 1e+21.
  out->append(std::to_string(std::abs(exponent)));
  return Error();
}

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending run of bytes that need no escape. It reads start and i by reference, so it
  // has to run before i moves past the byte being escaped.
  auto flush = [&] { out->append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t width = 0;
    const int r = internal::DecodeRune(s, i, &width);
    // Invalid UTF-8 advances by a single byte, so decoding resumes at the very next one and each
    // bad byte gets its own replacement.
    if (r < 0) {
      flush();
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      flush();
      out->append("\\u202");
      out->push_back(kHex[r & 0xF]);
      i += width;
      start = i;
      continue;
    }
    // Other multi-byte characters stay in the pending run and are copied unchanged.
    i += width;
  }
  flush();
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

Error AppendCompact(std::string* out, const Value& v) {
  const size_t mark = out->size();
  Error err = AppendValue(out, v, 0);
  // Drops whatever was written before the failure, so out keeps exactly its earlier contents.
  if (err) out->resize(mark);
  return err;
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (Error err = AppendCompact(&out, v)) return err;
  return out;
}

Error AppendCompacted(std::string* out, std::string_view json) {
  // Nothing is appended for invalid text. The scan below depends on this check: a backslash inside
  // a string is then sure to have a byte after it.
  if (Error err = CheckValid(json)) return err;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      if (internal::IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out->push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out->push_back(c);
        out->push_back(json[++i]);
        break;
      case '"':
        in_string = false;
        out->push_back(c);
        break;
      case '<':
      case '>':
      case '&':
        out->append("\\u00");
        out->push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out->push_back(kHex[c & 0xF]);
        break;
      default:
        // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, so the low half of the last byte
        // supplies the final hex digit.
        if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          out->append("\\u202");
          out->push_back(kHex[json[i + 2] & 0xF]);
          i += 2;
          break;
        }
        out->push_back(c);
    }
  }
  return Error();
}

Writer& Writer::BeginObject() {
  if (BeforeValue()) {
    out_.push_back('{');
    // Pushed only after BeforeValue has updated the enclosing level, which may have needed a
    // comma.
    levels_.push_back(Level{.is_object = true});
  }
  return *this;
}

Writer& Writer::EndObject() {
  if (err_) return *this;
  if (levels_.empty() || !levels_.back().is_object || levels_.back().want_value) {
    Fail("json writer: end of an object that is not open or lacks a member value");
    return *this;
  }
  out_.push_back('}');
  levels_.pop_back();
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (BeforeValue()) {
    out_.push_back('[');
    levels_.push_back(Level{.is_object = false});
  }
  return *this;
}

Writer& Writer::EndArray() {
  if (err_) return *this;
  if (levels_.empty() || levels_.back().is_object) {
    Fail("json writer: end of an array that is not open");
    return *this;
  }
  out_.push_back(']');
  levels_.pop_back();
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (err_) return *this;
  if (levels_.empty() || !levels_.back().is_object || levels_.back().want_value) {
    Fail("json writer: member name outside an object or without a value before it");
    return *this;
  }
  Level& level = levels_.back();
  // The comma goes in front of the name, so BeforeValue adds none for a member's value.
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  level.want_value = true;
  AppendQuoted(&out_, name);
  out_.push_back(':');
  return *this;
}

Writer& Writer::Null() {
  if (BeforeValue()) out_.append("null");
  return *this;
}

Writer& Writer::Bool(bool b) {
  if (BeforeValue()) out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::Int(int64_t i) {
  if (BeforeValue()) out_.append(std::to_string(i));
  return *this;
}

Writer& Writer::Double(double f) {
  if (BeforeValue()) {
    // A comma or name may already be in out_ when this fails, but Finish then returns the error
    // instead of the text.
    if (Error err = AppendNumber(&out_, f)) err_ = err;
  }
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (BeforeValue()) AppendQuoted(&out_, s);
  return *this;
}

Writer& Writer::Any(const Value& v) {
  if (BeforeValue()) {
    if (Error err = AppendCompact(&out_, v)) err_ = err;
  }
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  if (!BeforeValue()) return *this;
  // Empty input is written as null; CheckValid is not consulted for it.
  if (json.empty()) {
    out_.append("null");
  } else if (Error err = AppendCompacted(&out_, json)) {
    err_ = err.Wrap("json: raw value");
  }
  return *this;
}

// Callable only on an rvalue because it moves the text out. A writer that received no value at all
// is incomplete too, as done_ is still false.
Result<std::string> Writer::Finish() && {
  if (err_) return err_;
  if (!levels_.empty() || !done_) return Error::New("json writer: incomplete text");
  return std::move(out_);
}

// Every value passes through here before it is written. False means an error is held and the
// caller must append nothing.
bool Writer::BeforeValue() {
  if (err_) return false;
  if (levels_.empty()) {
    if (done_) {
      Fail("json writer: a second top-level value");
      return false;
    }
    // A scalar completes the text at once; a container completes when it is closed.
    done_ = true;
    return true;
  }
  Level& level = levels_.back();
  if (level.is_object) {
    if (!level.want_value) {
      Fail("json writer: value without a member name");
      return false;
    }
    // The member now has its value, so the next call has to be another Key or EndObject.
    level.want_value = false;
    return true;
  }
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  return true;
}

void Writer::Fail(std::string_view message) {
  // Later failures are usually consequences of the first, so only that one is kept.
  if (!err_) err_ = Error::New(std::string(message));
}

}  // namespace sc::json
