// api: the admin HTTP API.
#include "cmd/api/api.h"

int main() { return sc::api::Main(); }
