// The admin HTTP API program: start-up, serving and the stop on a signal.
#pragma once

namespace sc::api {

// The program: returns its exit status (1 for a failed start, 0 when serving could not begin);
// a stop signal ends the process from the signal task with status 0.
int Main();

}  // namespace sc::api
