// The refusal shared by both account stores.
#pragma once

#include "pkg/errors/errors.h"

namespace sc::mongo {

// "invalid password": one identity for every refusal to sign in (no such account, wrong
// password, disabled user) and for a wrong old password when changing the profile's password.
// Callers test it with `Is`; they cannot tell the reasons apart, by design.
extern const Error kErrInvalidPassword;

}  // namespace sc::mongo
