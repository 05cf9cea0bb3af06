// api: the admin HTTP API.
#include <malloc.h>

#include "cmd/api/api.h"

int main() {
  // Password hashing takes about 19 MiB per login. glibc would otherwise raise its mmap threshold
  // after the first such block is freed and from then on serve the blocks from per-thread arenas,
  // which keep the memory: a burst of logins on many threads would leave hundreds of MiB
  // resident. A fixed threshold keeps large blocks in mmap, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return sc::api::Main();
}
