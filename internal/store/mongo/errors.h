// Classification of MongoDB driver errors into our own kinds.
#pragma once

#include <bson/bson.h>

#include "pkg/errors/errors.h"

namespace sc::mongo {

// Identities that callers may test with `Is` after any wrapping.
extern const Error kErrNoDocuments;      // "mongo: no documents in result"
extern const Error kErrDuplicateKey;     // a unique index refused the write
extern const Error kErrNetwork;          // the connection failed or was lost
extern const Error kErrServerSelection;  // no suitable server answered in time

// Turns a driver error into an `Error` whose text is the driver's message and whose cause tells
// its kind: a time-out also counts as `kDeadlineExceeded`.
Error ClassifyError(const bson_error_t& error);

// Whether the server answered (and refused) rather than the connection failing or nothing
// answering in time.
bool ServerAnswered(const bson_error_t& error);

}  // namespace sc::mongo
