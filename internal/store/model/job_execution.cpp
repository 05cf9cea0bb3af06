/*
 * Holds the single definition behind the header's extern error declaration.
 */
#include "internal/store/model/job_execution.h"

namespace sc::model {

const Error kUnknownExecution = Error::New("unknown execution");

}  // namespace sc::model
