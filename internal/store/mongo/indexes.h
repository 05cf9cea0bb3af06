// The indexes our queries need, and their idempotent creation at start.
//
// The meta database is ours: `api` and `worker` create its indexes at every start (creating an
// index that exists with the same keys and name changes nothing). The business database belongs
// to the messaging service: its indexes are created only when the operator asks for them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/store/mongo/client.h"
#include "pkg/log/log.h"

namespace sc::mongo {

// One index: its collection, its keys in order (1 ascending, -1 descending) and its name.
struct IndexSpec {
  std::string collection;
  std::vector<std::pair<std::string, int>> keys;
  bool unique = false;

  // The server's default name for these keys: "createdAt_-1__id_-1".
  std::string Name() const;
};

// The indexes of the meta database's queries: the lists sorted by time, the execution history's
// pages and filters and the dashboard's counts, the lookups by account, key and handler.
const std::vector<IndexSpec>& MetaIndexes();

// Indexes of earlier versions that the meta database must not keep: each start drops them.
const std::vector<IndexSpec>& RetiredMetaIndexes();

// Drops each index of `specs` (by name) from `db`; one that is not there is passed over, any other
// refusal is one warning with the index's name and the error. Returns the number dropped.
int DropIndexes(const Context& ctx, const Database& db, const std::vector<IndexSpec>& specs,
                log::Logger& logger);

// Creates each index of `specs` in `db`. A server that refuses one (an unsupported option, keys
// that clash with an existing index of the same name) gets one warning with the index's name and
// the error, and the rest go on; returns the number created or already present.
int EnsureIndexes(const Context& ctx, const Database& db, const std::vector<IndexSpec>& specs,
                  log::Logger& logger);

}  // namespace sc::mongo
