// The JSON reader and writer of the code base: one include for all of it.
#pragma once

#include "pkg/json/decode.h"  // IWYU pragma: export
#include "pkg/json/encode.h"  // IWYU pragma: export
#include "pkg/json/parse.h"   // IWYU pragma: export
#include "pkg/json/value.h"   // IWYU pragma: export
