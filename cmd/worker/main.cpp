// worker: runs the enabled jobs on their schedules.
#include "cmd/worker/worker.h"

int main() { return sc::worker::Main(); }
