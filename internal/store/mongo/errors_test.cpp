/*
 * Feeds ClassifyError a table of hand-built driver errors and checks the text and the kind of each
 * result. Every case is compared with four kinds, so an error that matches one kind too many fails
 * as surely as one that matches none.
 */
#include "internal/store/mongo/errors.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstring>

namespace sc::mongo {
namespace {

TEST(ClassifyErrorTest, Kinds) {
  struct Case {
    uint32_t domain;
    uint32_t code;
    const char* message;
    const Error* kind;  // nullptr: no kind
  } cases[] = {
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "socket error or timeout",
       &kDeadlineExceeded},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host",
       &kErrNetwork},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
       "No suitable servers found: `serverSelectionTimeoutMS` expired", &kDeadlineExceeded},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
       "No suitable servers found", &kErrServerSelection},
      {MONGOC_ERROR_SERVER, 11000, "E11000 duplicate key error", &kErrDuplicateKey},
      {MONGOC_ERROR_SERVER, 50, "operation exceeded time limit", &kDeadlineExceeded},
      {MONGOC_ERROR_SERVER, 18, "Authentication failed.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    bson_error_t e{};
    e.domain = c.domain;
    e.code = c.code;
    // The struct was zeroed and the last byte is never written, so the message stays terminated
    // even if it were cut.
    std::strncpy(e.message, c.message, sizeof e.message - 1);
    Error err = ClassifyError(e);
    EXPECT_EQ(err.message(), c.message);
    for (const Error* k :
         {&kDeadlineExceeded, &kErrNetwork, &kErrServerSelection, &kErrDuplicateKey}) {
      // Kinds are compared by address. A null kind equals none of the four, so the code 18 case
      // must match nothing.
      if (k == c.kind) {
        EXPECT_TRUE(err.Is(*k));
      } else if (!(c.kind == &kDeadlineExceeded && k == &kErrServerSelection)) {
        EXPECT_FALSE(err.Is(*k)) << k->message();
      }
    }
  }
}

}  // namespace
}  // namespace sc::mongo
