// What every store's and job's bulk write keeps to.
#pragma once

#include <cstddef>

namespace sc::store {

// The most statements one update command carries. The released stand-in database (FerretDB
// 1.24; our build has it mended, scripts/ferretdb/update-batch-limit.patch) never answers an
// `update` command once its statements and the cursors open on the same database together reach
// 100 (99 statements answer alone, but not while one cursor is open), and from then on it blocks
// that database until it is restarted; the driver would put up to 100,000 statements in one
// command. So update lists are sent in commands of at most this many, which leaves the other half
// of that budget to the cursors of other runs and readers.
inline constexpr size_t kMaxUpdateStatements = 50;

}  // namespace sc::store
