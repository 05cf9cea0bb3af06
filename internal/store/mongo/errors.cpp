/*
 * Sorts driver errors by domain, code and message text, and wraps the driver's message around one
 * of the shared error values or kDeadlineExceeded. ClassifyError tests for a time-out before it
 * looks at the domain, and gives an error without a cause when nothing matches. ServerAnswered
 * judges by the domain alone.
 */
#include "internal/store/mongo/errors.h"

#include <mongoc/mongoc.h>

#include <string>

namespace sc::mongo {

const Error kErrNoDocuments = Error::New("mongo: no documents in result");
const Error kErrDuplicateKey = Error::New("duplicate key error");
const Error kErrNetwork = Error::New("network error");
const Error kErrServerSelection = Error::New("server selection error");

namespace {

bool Contains(const char* text, const char* part) {
  return std::string(text).find(part) != std::string::npos;
}

}  // namespace

Error ClassifyError(const bson_error_t& error) {
  const std::string text = error.message;
  // A socket that saw no answer in time is a time-out, whatever layer reports it.
  if ((error.domain == MONGOC_ERROR_STREAM && error.code == MONGOC_ERROR_STREAM_SOCKET) ||
      Contains(error.message, "timed out") || Contains(error.message, "Timeout")) {
    if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
      return Error::WithCause(text,
                              Error::WithCause(kErrServerSelection.message(), kDeadlineExceeded));
    }
    return Error::WithCause(text, kDeadlineExceeded);
  }
  // Checked whatever the domain, so an operation that the server itself cut short counts as a
  // time-out too.
  if (error.code == 50 /* MaxTimeMSExpired */) return Error::WithCause(text, kDeadlineExceeded);
  // Time-outs have left by now, so a stream error here gets kErrNetwork and not kDeadlineExceeded.
  switch (error.domain) {
    case MONGOC_ERROR_SERVER_SELECTION:
      return Error::WithCause(text, kErrServerSelection);
    case MONGOC_ERROR_STREAM:
      return Error::WithCause(text, kErrNetwork);
    default:
      break;
  }
  if (error.code == 11000 || error.code == 11001 || error.code == 12582) {
    return Error::WithCause(text, kErrDuplicateKey);
  }
  return Error::New(text);
}

bool ServerAnswered(const bson_error_t& error) {
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_CLIENT:
    case MONGOC_ERROR_PROTOCOL:
      return false;
    default:
      return true;
  }
}

}  // namespace sc::mongo
