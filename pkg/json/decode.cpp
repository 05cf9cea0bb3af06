/*
 * Fills caller-owned fields from a JSON object in two stages: the binding methods collect name and
 * target pairs, then Decode validates the whole text and walks it once. The walk relies on that
 * validation and moves through the text without checking for its end. Each member is looked up by
 * name, handled by the type of its target, and either stored or noted as a type error that does
 * not stop the walk. Nested records recurse through the same pass and share its single error slot.
 */
#include "pkg/json/decode.h"

#include <charconv>
#include <system_error>
#include <type_traits>
#include <utility>

#include "pkg/json/parse.h"
#include "pkg/json/syntax.h"

namespace sc::json {

namespace {

// Go's case folding of member names for the ASCII range, where the Kelvin sign (U+212A) and the
// long s (U+017F) fold onto k and s as well.
std::string FoldName(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') {
      folded.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded.push_back('K');
      // The Kelvin sign takes three bytes and the loop's own ++i covers one of them, so two more
      // are skipped here; the two-byte long s needs one.
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      folded.push_back('S');
      i += 1;
    } else {
      folded.push_back(c);
    }
  }
  return folded;
}

// The JSON type of the value that starts with `c`, as type errors name it.
const char* JsonType(char c) {
  // One byte decides because the text has passed CheckValid by now: what reaches the default case
  // starts with a minus sign or a digit.
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace

// One decoding pass over scanned text; keeps the first type error.
class ObjectDecoder::Run {
 public:
  explicit Run(std::string_view s) : s_(s) {}

  // Decodes the object at `pos` into the fields of `d`; `prefix` is the path of `d` within the
  // outermost record ("" or "inner.").
  void Object(const ObjectDecoder& d, size_t pos, const std::string& prefix) {
    pos = internal::SkipSpace(s_, pos + 1);
    if (s_[pos] == '}') return;
    std::string key;
    for (;;) {
      pos = internal::Unquote(s_, pos, &key);
      pos = internal::SkipSpace(s_, internal::SkipSpace(s_, pos) + 1);  // past the colon
      // Found before the lookup, so the walk resumes at the same place whether the member is
      // unknown, mismatched or decoded. A repeated member is applied again each time it appears.
      const size_t end = internal::SkipValue(s_, pos);
      if (const Field* f = d.Lookup(key)) Member(d, *f, pos, end, prefix);
      pos = internal::SkipSpace(s_, end);
      if (s_[pos] != ',') return;  // '}'
      pos = internal::SkipSpace(s_, pos + 1);
    }
  }

  Error first_error() const { return first_; }

 private:
  void Member(const ObjectDecoder& d, const Field& f, size_t pos, size_t end,
              const std::string& prefix) {
    // Set before the value's type is examined, so a null or mismatched member counts as present
    // too.
    if (f.present != nullptr) *f.present = true;
    // Built from the bound name rather than the key in the text, so a member written "Name" is
    // reported as "name".
    const std::string path = prefix + f.name;
    const char c = s_[pos];
    const std::string_view text = s_.substr(pos, end - pos);
    auto mismatch = [&](std::string_view value, std::string_view type) {
      TypeError(value, d.record_name_, path, type);
    };
    // Dispatches on the type of the bound target. Raw and Value targets are handled ahead of the
    // shared null branch because they store a null, while scalar targets skip it.
    std::visit(
        [&](const auto& target) {
          using T = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<T, RawOut>) {
            target.out->assign(text);
          } else if constexpr (std::is_same_v<T, Value*>) {
            internal::BuildFailure failure;
            if (c == 'n') {
              *target = Value();
            } else if (internal::BuildValue(s_, pos, target, &failure) == std::string::npos) {
              SaveError(failure.ToError(d.record_name_ + "." + path));
            }
          } else if (c == 'n') {
            // Null leaves a field as it was, except that it empties a list.
            if constexpr (std::is_same_v<T, std::vector<std::string>*>) target->clear();
          } else if constexpr (std::is_same_v<T, std::string*>) {
            if (c == '"') {
              internal::Unquote(s_, pos, target);
            } else {
              mismatch(JsonType(c), "string");
            }
          } else if constexpr (std::is_same_v<T, bool*>) {
            if (c == 't' || c == 'f') {
              *target = c == 't';
            } else {
              mismatch(JsonType(c), "bool");
            }
          } else if constexpr (std::is_same_v<T, int64_t*>) {
            if (c == '-' || (c >= '0' && c <= '9')) {
              int64_t i = 0;
              // from_chars stops at the first character it cannot use: "1.5" yields 1 with ptr at
              // the point, so the end check rejects it, while a value out of range sets ec.
              // Parsing into a local keeps the field unchanged in both cases.
              auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
              if (ec == std::errc() && ptr == text.data() + text.size()) {
                *target = i;
              } else {
                mismatch("number " + std::string(text), "int64");
              }
            } else {
              mismatch(JsonType(c), "int64");
            }
          } else if constexpr (std::is_same_v<T, double*>) {
            if (c == '-' || (c >= '0' && c <= '9')) {
              double v = 0;
              if (internal::ParseDouble(text, &v)) {
                *target = v;
              } else {
                mismatch("number " + std::string(text), "float64");
              }
            } else {
              mismatch(JsonType(c), "float64");
            }
          } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
            if (c == '[') {
              Strings(d, pos, path, target);
            } else {
              mismatch(JsonType(c), "[]string");
            }
          } else if constexpr (std::is_same_v<T, std::unique_ptr<ObjectDecoder>>) {
            if (c == '{') {
              // Recursing within the same Run keeps one first error for the whole tree. The nested
              // decoder supplies its own record name, so an error there reads Inner.in.x.
              Object(*target, pos, path + ".");
            } else {
              mismatch(JsonType(c), target->record_name_);
            }
          }
        },
        f.target);
  }

  // The elements of the array at `pos` go over the vector's elements, as Go reuses a slice: an
  // element that fails or is null keeps what was there (or stays empty), and the vector ends up
  // as long as the array.
  void Strings(const ObjectDecoder& d, size_t pos, const std::string& path,
               std::vector<std::string>* out) {
    size_t n = 0;
    pos = internal::SkipSpace(s_, pos + 1);
    if (s_[pos] != ']') {
      for (;;) {
        // Elements are added only past the old length, so earlier contents show through:
        // ["a",null,"c"] over t0,t1 gives a,t1,c.
        if (n >= out->size()) out->emplace_back();
        const char c = s_[pos];
        if (c == '"') {
          internal::Unquote(s_, pos, &(*out)[n]);
        } else if (c != 'n') {
          TypeError(JsonType(c), d.record_name_, path, "string");
        }
        ++n;
        pos = internal::SkipSpace(s_, internal::SkipValue(s_, pos));
        if (s_[pos] != ',') break;  // ']'
        pos = internal::SkipSpace(s_, pos + 1);
      }
    }
    // Cuts off old elements beyond the array: ["q"] over t0,t1 leaves just q, and [] leaves
    // nothing.
    out->resize(n);
  }

  void TypeError(std::string_view value, std::string_view record, std::string_view path,
                 std::string_view type) {
    if (first_) return;
    first_ = Error::Format("json: cannot unmarshal %s into Go struct field %s.%s of type %s", value,
                           record, path, type);
  }

  void SaveError(Error err) {
    if (!first_) first_ = std::move(err);
  }

  std::string_view s_;
  Error first_;
};

ObjectDecoder::ObjectDecoder(std::string record_name) : record_name_(std::move(record_name)) {}
// A moved decoder still points at the same caller fields. Copying is ruled out because a binding
// may own a nested decoder.
ObjectDecoder::ObjectDecoder(ObjectDecoder&&) noexcept = default;
ObjectDecoder& ObjectDecoder::operator=(ObjectDecoder&&) noexcept = default;
ObjectDecoder::~ObjectDecoder() = default;

ObjectDecoder& ObjectDecoder::String(std::string name, std::string* out, bool* present) {
  return Bind(std::move(name), out, present);
}
ObjectDecoder& ObjectDecoder::Bool(std::string name, bool* out, bool* present) {
  return Bind(std::move(name), out, present);
}
ObjectDecoder& ObjectDecoder::Int64(std::string name, int64_t* out, bool* present) {
  return Bind(std::move(name), out, present);
}
ObjectDecoder& ObjectDecoder::Double(std::string name, double* out, bool* present) {
  return Bind(std::move(name), out, present);
}
ObjectDecoder& ObjectDecoder::StringArray(std::string name, std::vector<std::string>* out,
                                          bool* present) {
  return Bind(std::move(name), out, present);
}
ObjectDecoder& ObjectDecoder::Raw(std::string name, std::string* out, bool* present) {
  // The wrapper gives raw text a type of its own; a bare std::string* would select the String
  // alternative of the variant.
  return Bind(std::move(name), RawOut{out}, present);
}
ObjectDecoder& ObjectDecoder::Any(std::string name, Value* out, bool* present) {
  return Bind(std::move(name), out, present);
}
ObjectDecoder& ObjectDecoder::Record(std::string name, ObjectDecoder nested, bool* present) {
  return Bind(std::move(name), std::make_unique<ObjectDecoder>(std::move(nested)), present);
}

ObjectDecoder& ObjectDecoder::Bind(std::string name, Target target, bool* present) {
  // Must be computed before name is moved into the field below.
  std::string folded = FoldName(name);
  fields_.push_back(Field{std::move(name), std::move(folded), std::move(target), present});
  return *this;
}

const ObjectDecoder::Field* ObjectDecoder::Lookup(std::string_view key) const {
  // An exact match anywhere in the list beats a folded one, hence two passes: with "name" bound
  // before "NAME", the key NAME still reaches the second field.
  for (const Field& f : fields_) {
    if (f.name == key) return &f;
  }
  const std::string folded = FoldName(key);
  for (const Field& f : fields_) {
    if (f.folded == folded) return &f;
  }
  return nullptr;
}

Error ObjectDecoder::Decode(std::string_view text) const {
  const size_t pos = internal::SkipSpace(text, 0);
  // Tested ahead of CheckValid so that blank text yields kEOF itself.
  if (pos == text.size()) return kEOF;
  // No field is written until the whole text has passed, which keeps the record untouched on
  // malformed input.
  if (Error err = CheckValid(text)) return err;
  const char c = text[pos];
  if (c == 'n') return Error();
  if (c != '{') {
    return Error::Format("json: cannot unmarshal %s into Go value of type %s", JsonType(c),
                         record_name_);
  }
  Run run(text);
  run.Object(*this, pos, "");
  return run.first_error();
}

}  // namespace sc::json
