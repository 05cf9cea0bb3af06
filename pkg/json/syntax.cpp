/*
 * Checks JSON text in one strict pass, then lets small helpers step over or decode pieces of it by
 * position. Scan must accept the text first: SkipValue and Unquote look for closing quotes and
 * brackets without testing for the end of the text. The scanner keeps a position and one failure
 * record; a failing step fills the record and returns false, which unwinds straight to Run, and
 * ToError later turns the record into a message. The free helpers hold no state and pass positions
 * in and out. DecodeRune and AppendRune are the UTF-8 halves that Unquote combines to replace bad
 * sequences.
 */
#include "pkg/json/syntax.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace sc::json::internal {

namespace {

// Lies outside 0..255, so it cannot be confused with a byte of input; SyntaxFailure::byte carries
// the same -1.
constexpr int kEndOfInput = -1;

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hexadecimal digit, kEndOfInput included, so callers need
// no separate end test.
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text with an explicit stack, so that nesting costs no native stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Good for one call per Scanner, since the failure record is moved out at the end.
  SyntaxFailure Run() {
    if (ScanValue()) {
      pos_ = SkipSpace(s_, pos_);
      // Input such as "1 2" gets here: ScanValue stops after the 1 and the 2 is the offending
      // byte.
      if (pos_ < s_.size()) Fail(Peek(), "after top-level value");
    }
    return std::move(failure_);
  }

 private:
  // The cast to unsigned char keeps byte 0xFF from turning into -1, the end marker, where char is
  // signed.
  int Peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : kEndOfInput; }

  // A failure at `c` in a state where white space would have been acceptable: at the end of
  // input this is a plain early end, as Go reports it.
  bool FailSpaceOk(int c, const char* context) {
    // The empty context is what makes ToError choose "unexpected end of JSON input".
    if (c == kEndOfInput) return Fail(c, "");
    return Fail(c, context);
  }

  // A failure at `c`; at the end of input Go's scanner is fed a space, so the text names one.
  bool Fail(int c, std::string context) {
    failure_.failed = true;
    failure_.byte = c;
    failure_.context = std::move(context);
    return false;
  }

  // Alternates between two phases: read the start of a value, then, once a value is complete,
  // close containers or move on to the next element. For [1,{}] it pushes '[', reads 1, takes the
  // comma, reads {} as a complete value, then pops at ']' and returns with the stack empty. On
  // true, pos_ is just past the value; on false, failure_ is set.
  bool ScanValue() {
    std::string stack;  // '{' or '[' per open container
    for (;;) {
      // A value is expected here.
      pos_ = SkipSpace(s_, pos_);
      int c = Peek();
      bool complete = true;
      switch (c) {
        case '{':
          // Tested before the push, so kMaxDepth open containers are accepted and one more is
          // refused.
          if (stack.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
          stack.push_back('{');
          ++pos_;
          pos_ = SkipSpace(s_, pos_);
          // An empty object is recognised only here, right after the brace. After a comma ScanKey
          // insists on a quote, which is why {"a":1,} is rejected.
          if (Peek() == '}') {
            ++pos_;
            stack.pop_back();
          } else {
            if (!ScanKey()) return false;
            // The key and colon are consumed, so the outer loop must now read the member's value
            // before anything can be closed.
            complete = false;
          }
          break;
        case '[':
          if (stack.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
          stack.push_back('[');
          ++pos_;
          pos_ = SkipSpace(s_, pos_);
          // As with objects, ']' is accepted here or after an element but not after a comma: [1,]
          // fails in the value switch.
          if (Peek() == ']') {
            ++pos_;
            stack.pop_back();
          } else {
            complete = false;
          }
          break;
        case '"':
          if (!ScanString()) return false;
          break;
        case 't':
          if (!ScanLiteral("true")) return false;
          break;
        case 'f':
          if (!ScanLiteral("false")) return false;
          break;
        case 'n':
          if (!ScanLiteral("null")) return false;
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            if (!ScanNumber()) return false;
            break;
          }
          return FailSpaceOk(c, "looking for beginning of value");
      }
      if (!complete) continue;

      // A value has ended: close containers until one wants another element.
      for (;;) {
        // The outermost value has ended; what follows it is left for Run to judge.
        if (stack.empty()) return true;
        pos_ = SkipSpace(s_, pos_);
        c = Peek();
        if (stack.back() == '{') {
          if (c == ',') {
            ++pos_;
            pos_ = SkipSpace(s_, pos_);
            if (!ScanKey()) return false;
            // Leaves the closing loop with the next key already read, so the outer loop starts on
            // its value.
            break;
          }
          if (c == '}') {
            ++pos_;
            stack.pop_back();
            // The closed container is itself a finished value of its parent, so the loop looks at
            // the parent next.
            continue;
          }
          return FailSpaceOk(c, "after object key:value pair");
        }
        if (c == ',') {
          ++pos_;
          break;
        }
        if (c == ']') {
          ++pos_;
          stack.pop_back();
          continue;
        }
        return FailSpaceOk(c, "after array element");
      }
    }
  }

  // An object key and its colon, at the position where the key's quote should be.
  bool ScanKey() {
    // Callers skip white space first; on success pos_ is just past the colon.
    int c = Peek();
    if (c != '"') return FailSpaceOk(c, "looking for beginning of object key string");
    if (!ScanString()) return false;
    pos_ = SkipSpace(s_, pos_);
    c = Peek();
    if (c != ':') return FailSpaceOk(c, "after object key");
    ++pos_;
    return true;
  }

  // Validates without decoding. Expects pos_ on the opening quote and leaves it past the closing
  // one.
  bool ScanString() {
    ++pos_;  // opening quote
    for (;;) {
      int c = Peek();
      // Must come before the control character test below, which -1 would also satisfy.
      if (c == kEndOfInput) return Fail(c, "");
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        c = Peek();
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++pos_;
            break;
          case 'u':
            ++pos_;
            for (int i = 0; i < 4; ++i) {
              c = Peek();
              // Exactly four digits are required; surrogate values pass, and pairing them is left
              // to Unquote.
              if (HexValue(c) < 0) return Fail(c, "in \\u hexadecimal character escape");
              ++pos_;
            }
            break;
          default:
            return Fail(c, "in string escape code");
        }
        continue;
      }
      // Raw control characters, line breaks included, must be escaped; 0x7F and bytes from 0x80 up
      // pass.
      if (c < 0x20) return Fail(c, "in string literal");
      ++pos_;
    }
  }

  // Expects a '-' or a digit at pos_. It takes the longest valid number and leaves the byte after
  // it to the caller.
  bool ScanNumber() {
    if (Peek() == '-') {
      ++pos_;
      if (!IsDigit(Peek())) return Fail(Peek(), "in numeric literal");
    }
    // A leading zero stands alone: for "01" the scan succeeds after the 0, and the caller then
    // rejects the 1 as a stray byte.
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigit(Peek())) return Fail(Peek(), "after decimal point in numeric literal");
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return Fail(Peek(), "in exponent of numeric literal");
      while (IsDigit(Peek())) ++pos_;
    }
    return true;
  }

  // Compares from the second letter on. For "trux" the failure is at 'x' and the context reads "in
  // literal true (expecting 'e')".
  bool ScanLiteral(std::string_view word) {
    ++pos_;  // the first letter chose the literal
    for (size_t i = 1; i < word.size(); ++i) {
      int c = Peek();
      if (c != word[i]) {
        std::string context = "in literal ";
        context.append(word).append(" (expecting '").append(1, word[i]).append("')");
        return Fail(c, std::move(context));
      }
      ++pos_;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  SyntaxFailure failure_;
};

size_t SkipString(std::string_view s, size_t pos) {
  ++pos;
  while (s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
  return pos + 1;
}

// The four hexadecimal digits of a \u escape at `pos` (pointing at the backslash), or -1.
int ReadU4(std::string_view s, size_t pos) {
  // The length test comes first, so Unquote may probe any position after a surrogate and get -1 if
  // no escape follows.
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int r = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    int h = HexValue(static_cast<unsigned char>(s[i]));
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

constexpr int kReplacementChar = 0xFFFD;

}  // namespace

Error SyntaxFailure::ToError() const {
  if (!failed) return Error();
  if (byte == kEndOfInput && context.empty()) return Error::New("unexpected end of JSON input");
  // An early end with a context is worded as a space: "-" alone gives "invalid character ' ' in
  // numeric literal".
  unsigned char c = byte == kEndOfInput ? ' ' : static_cast<unsigned char>(byte);
  return Error::New("invalid character " + QuoteByte(c) + " " + context);
}

SyntaxFailure Scan(std::string_view s) { return Scanner(s).Run(); }

size_t SkipValue(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '"') return SkipString(s, pos);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds because the scanner has already matched them. Strings
    // are jumped over whole, so brackets inside them do not count: [1,"]"] from 0 returns 7.
    size_t depth = 0;
    for (;;) {
      c = s[pos];
      if (c == '"') {
        pos = SkipString(s, pos);
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return pos;
      }
    }
  }
  // The first letter settles the length: "true" and "null" have four bytes, "false" has five.
  if (c == 't' || c == 'n') return pos + 4;
  if (c == 'f') return pos + 5;
  return NumberEnd(s, pos);
}

size_t NumberEnd(std::string_view s, size_t pos) {
  // Collects bytes that can occur in a number without checking their order, which the scanner has
  // done. A number may end the text, hence the bounds test.
  while (pos < s.size()) {
    char c = s[pos];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++pos;
  }
  return pos;
}

// Clears `out` before reading, so `s` must not view the same string.
size_t Unquote(std::string_view s, size_t pos, std::string* out) {
  out->clear();
  ++pos;  // opening quote
  for (;;) {
    // Copy the run of bytes that need no attention in one go.
    size_t run = pos;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out->append(s.substr(pos, run - pos));
    pos = run;
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') return pos + 1;
    if (c == '\\') {
      char e = s[pos + 1];
      pos += 2;
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          // pos is already past the backslash and the 'u', so stepping back two gives ReadU4 the
          // start of the escape.
          int r = ReadU4(s, pos - 2);
          pos += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate counts only as the first half of a pair written as two escapes.
            int r2 = ReadU4(s, pos);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              pos += 6;
            } else {
              r = kReplacementChar;
            }
          }
          AppendRune(out, r);
          break;
        }
        default:  // '"', '\\' and '/' stand for themselves
          out->push_back(e);
          break;
      }
      continue;
    }
    size_t width = 0;
    int r = DecodeRune(s, pos, &width);
    if (r < 0) {
      AppendRune(out, kReplacementChar);
    } else {
      out->append(s.substr(pos, width));
    }
    // Width is 1 for a bad sequence, so the loop advances and each such byte gets its own U+FFFD:
    // E2 82 before the closing quote yields two.
    pos += width;
  }
}

// Expects a nonempty literal in JSON number form. `*out` is left alone when the result is false.
bool ParseDouble(std::string_view literal, double* out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  double d = 0;
  // from_chars reports overflow and underflow with the same error and leaves d unchanged, so the
  // text itself must tell them apart.
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc()) {
    *out = d;
    return true;
  }
  // Out of range: tell overflow from underflow by the decimal exponent of the first significant
  // digit. Only magnitudes >= 1 can overflow and only magnitudes < 1 can underflow.
  bool negative = literal[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t lead = 0;  // value ~ 10^(lead-1) * mantissa
  bool seen = false;
  while (i < literal.size() && IsDigit(literal[i])) {
    // Counts integer digits from the first significant one: "120" gives 3, "0" gives 0.
    if (seen || literal[i] != '0') {
      seen = true;
      ++lead;
    }
    ++i;
  }
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    while (i < literal.size() && IsDigit(literal[i])) {
      // The first significant digit ends the count of leading zeros.
      if (seen || literal[i] != '0') break;
      // Each zero between the point and the first significant digit lowers the magnitude by ten:
      // "0.01" ends with -1.
      --lead;
      ++i;
    }
    while (i < literal.size() && IsDigit(literal[i])) ++i;
  }
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative_exponent = literal[i++] == '-';
    }
    for (; i < literal.size(); ++i) {
      // Stops growing once past a billion, so a very long exponent cannot overflow int64_t.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  // A positive sum means a magnitude of at least 1, hence overflow: "1e400" gives 1 + 400 and
  // fails, while "-1e-400" gives 1 - 400 and becomes -0.0.
  if (lead + exponent > 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

int DecodeRune(std::string_view s, size_t pos, size_t* width) {
  *width = 1;
  // Needs pos < s.size(). Each branch below compares n with its length before touching later
  // bytes.
  const size_t n = s.size() - pos;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(b(1))) return -1;
    *width = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || b(1) < lo || b(1) > hi || !cont(b(2))) return -1;
    *width = 3;
    // Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    return ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // The second byte's range excludes overlong forms (F0) and code points past U+10FFFF (F4).
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || b(1) < lo || b(1) > hi || !cont(b(2)) || !cont(b(3))) return -1;
    *width = 4;
    return ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  // Stray continuation bytes and lead bytes that UTF-8 does not use end up here.
  return -1;
}

// Does not check its argument, so DecodeRune's -1 must be replaced before the call, as Unquote
// does. The length follows from the size of the value: 0x20AC takes the three-byte branch and
// gives E2 82 AC.
void AppendRune(std::string* out, int r) {
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (u >> 12)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (u >> 18)));
    out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

std::string QuoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "'";
  switch (c) {
    case '\'':
      q += "\\'";
      break;
    case '\\':
      q += "\\\\";
      break;
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
      } else if (c < 0x80) {
        q.push_back(static_cast<char>(c));
      } else if (c <= 0xA0 || c == 0xAD) {
        // A byte is named as the Latin-1 character of that number; these are not printable.
        q.append("\\u00").append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
      } else {
        AppendRune(&q, c);
      }
  }
  q += "'";
  return q;
}

}  // namespace sc::json::internal
