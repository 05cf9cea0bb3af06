/*
 * Holds the one object that refused sign-ins are compared with.
 */
#include "internal/store/mongo/account_errors.h"

namespace sc::mongo {

const Error kErrInvalidPassword = Error::New("invalid password");

}  // namespace sc::mongo
