// Documents for this package's tests.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/store/mongo/wrappers.h"

namespace sc::urlrewrite::testing {

// A document from (canonical or relaxed extended) JSON; records a test failure and gives an
// empty document on bad JSON.
inline mongo::BsonPtr FromJSON(const std::string& json) {
  bson_error_t error;
  mongo::BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &error));
  if (!doc) ADD_FAILURE() << error.message << " in " << json;
  return doc ? std::move(doc) : mongo::NewDoc();
}

}  // namespace sc::urlrewrite::testing
