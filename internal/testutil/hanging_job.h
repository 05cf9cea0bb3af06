// A job whose run hangs in the middle of a copy until its context ends, for tests of what cuts
// runs short (a client that goes away, a time limit, a stop): an S3 migration of one object whose
// source sends the head of its answer but not the body, and whose destination takes the upload
// and never answers.
#pragma once

#include "internal/store/model/job_config.h"
#include "internal/store/mongo/client.h"
#include "internal/testutil/stalled_peer.h"
#include "pkg/errors/errors.h"

namespace sc::testutil {

struct StalledStorage {
  StalledPeer source{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"};
  StalledPeer dest;
};

// Storage that hangs the first copy, as StalledStorage does, and takes every later one: a run
// of the hanging job that follows a cut-off one succeeds. Only the source stalls, its first
// download; the destination answers each upload once it has the whole object, so the stalled
// copy's upload waits with it, and no later run can meet a stall that the cut-off one left over
// (as when its time limit came before its upload began).
struct StalledOnceStorage {
  StalledPeer source{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1,
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
  StalledPeer dest{"", 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
};

// Stores the object to migrate in the business database, makes `job` (its name, schedule and
// settings as the caller set them) an "s3-migrate" job over `storage`, and creates it.
[[nodiscard]] Error CreateHangingJob(const mongo::Databases& dbs, const StalledPeer& source,
                                     const StalledPeer& dest, model::JobConfig& job);
template <typename Storage>
[[nodiscard]] Error CreateHangingJob(const mongo::Databases& dbs, const Storage& storage,
                                     model::JobConfig& job) {
  return CreateHangingJob(dbs, storage.source, storage.dest, job);
}

}  // namespace sc::testutil
