// HTTP message pieces shared by the server and its handlers: header lists, the request record
// and query strings. Status texts and HTTP dates come with it (http_head.h, http_date.h).
//
// Plain values: safe to use from several threads only when none of them modifies the value.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/httpserver/http_date.h"
#include "pkg/httpserver/http_head.h"

namespace sc {

// An ordered list of header fields. Names compare without regard to ASCII case; fields keep the
// spelling and order they were given in.
//
// A list may also carry one block: fields fixed for many answers (the CORS fields of every API
// answer), checked and laid out as head text once. A block's fields come after the list's own;
// lookups see them, fields() does not (block() does), and Set and Del leave them alone.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  class Block {
   public:
    // Names must be tokens and values free of CR, LF and NUL; anything else throws
    // std::invalid_argument. Fields the server writes itself (Content-Length,
    // Transfer-Encoding, Connection, Date) throw too.
    explicit Block(std::vector<Field> fields);
    const std::vector<Field>& fields() const { return fields_; }
    // "Name: value\r\n" for each field, in order.
    const std::string& text() const { return text_; }

   private:
    std::vector<Field> fields_;
    std::string text_;
  };

  // Appends a field, keeping any others of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field, at the place of the first one (or at the
  // end when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The value of the first field of that name, or "" when there is none. The view stays valid
  // until the list is next modified.
  std::string_view Get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Adds a block's fields after the list's own without copying them; a later block replaces it.
  // The block must outlive the list and its copies (a static one does).
  void SetBlock(const Block* block) { block_ = block; }
  const Block* block() const { return block_; }

  // The list's own fields (without the block's).
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty() && (block_ == nullptr || block_->fields().empty()); }
  size_t size() const { return fields_.size() + (block_ != nullptr ? block_->fields().size() : 0); }

 private:
  std::vector<Field> fields_;
  const Block* block_ = nullptr;
};

// Decoded query parameters: each name with its values in the order they appeared.
using HttpQuery = std::map<std::string, std::vector<std::string>>;

// Decodes an "a=1&b=x+y" query. Like Go's url.ParseQuery, pairs that cannot be decoded (a bad
// percent escape, a semicolon) are skipped rather than failing the whole query.
HttpQuery ParseQuery(std::string_view raw_query);
// Percent-decoding of one query component ('+' is a space). None for a malformed escape.
std::optional<std::string> UnescapeQueryComponent(std::string_view s);
// Percent-decoding of a path ('+' stays '+'). None for a malformed escape.
std::optional<std::string> UnescapePath(std::string_view s);

// One received request. `context` is cancelled when the client's connection closes before the
// answer is sent (and when the server shuts down with the request still unanswered).
struct HttpRequest {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target exactly as received
  std::string path;       // the path part of the target, still percent-encoded
  std::string raw_query;  // the text after '?', without the '?'; "" when absent
  std::string proto;      // "HTTP/1.1"
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // "ip:port" of the client ("[ip6]:port" for IPv6)
  Context context;
  // What the server's head hook learnt from the head (a checked token), for the handler; empty
  // unless the hook set it.
  std::any screened;

  HttpQuery Query() const { return ParseQuery(raw_query); }
  // The first value of a query parameter, or "" when it is absent.
  std::string QueryValue(std::string_view name) const;
};

}  // namespace sc
