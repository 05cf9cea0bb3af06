// A TCP peer on 127.0.0.1 that accepts every connection and then stalls: a storage service that
// hangs in its transfers. It answers nothing, or only `head` on each connection once its
// request's header has arrived, and tells whether a transfer's request arrived and whether the
// other side closed a transfer's connection. A bucket listing (the check of a job's keys) is
// answered at once with an empty 200 and counts as neither. Made to stall only its first
// transfers, it answers the later ones whole: a service that hangs once.
//
// One thread of its own serves every connection; the observers are safe to call from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sc::testutil {

class StalledPeer {
 public:
  explicit StalledPeer(std::string head = "");
  // Stalls the first `stalled` connections as above; answers each later one with `answer` (a
  // whole HTTP answer) once its whole request, header and body, has arrived.
  StalledPeer(std::string head, int stalled, std::string answer);
  ~StalledPeer();
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", for a storage endpoint.
  std::string endpoint() const;
  bool accepted() const { return accepted_; }
  bool closedByPeer() const { return closed_; }

 private:
  void Loop();

  const std::string head_;
  const int stalled_ = -1;  // negative: every connection
  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace sc::testutil
