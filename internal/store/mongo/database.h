// The handle of one database, declared without the driver's headers so that code which only
// carries a handle around (the jobs' runtime, the runners) does not compile against libmongoc.
// Code that runs commands or reaches collections includes client.h, which completes the types
// declared here.
//
// A handle is a shared reference to the process's client pools plus a name: copying it copies the
// reference, and it is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

// libbson's document type, named as its own header names it (bson-types.h), so that the
// declarations below need not include that header.
struct _bson_t;  // NOLINT(bugprone-reserved-identifier): libbson's name
// NOLINTNEXTLINE(modernize-use-using, readability-identifier-naming): libbson's own typedef
typedef struct _bson_t bson_t;

namespace sc::mongo {

// Every store operation runs under this deadline, derived from the caller's context.
inline constexpr absl::Duration kStoreTimeout = absl::Seconds(5);

class Client;
class Collection;
// Defined in wrappers.h; the alias is the same as there.
struct BsonDeleter;
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

// A handle of one database.
class Database {
 public:
  Database() = default;
  Database(std::shared_ptr<const Client> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}
  // Defined in client.h.
  inline Collection collection(const std::string& name) const;
  const std::string& name() const { return name_; }
  // Runs a database command (a write command as far as the driver's routing goes) and returns the
  // server's reply. Pools and deadlines as for `Collection`.
  Result<BsonPtr> RunCommand(const Context& ctx, const bson_t& command,
                             absl::Duration timeout = kStoreTimeout) const;
  const std::shared_ptr<const Client>& client() const { return client_; }

 private:
  std::shared_ptr<const Client> client_;
  std::string name_;
};

}  // namespace sc::mongo
