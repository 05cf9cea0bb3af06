// Group commit: the writes that callers on many threads ask for at the same moment go to the
// store together, as one write of many items, instead of one round trip each.
//
// There is no writer thread and no fixed wait. A write asked for while none of the group is in
// flight goes at once, alone, on the caller's thread; those asked for while one is in flight
// queue up and go together (at most `cap` of them) as soon as it returns, sent by one of their
// callers. So a lone write costs what it did, and under load each round trip carries what
// arrived during the previous one.
//
// Safe for concurrent use.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace sc::executor {

template <typename Item>
class WriteGroup {
 public:
  // Writes the items in one go and answers for each, in order, what its write alone would have.
  using Flush = std::function<std::vector<Error>(const std::vector<Item*>& items)>;

  // What the group has sent so far.
  struct Counts {
    int64_t flushes = 0;  // round trips
    int64_t items = 0;    // items written
    size_t largest = 0;   // items in the fullest round trip
  };

  WriteGroup(size_t cap, Flush flush) : cap_(std::max<size_t>(1, cap)), flush_(std::move(flush)) {}

  // Writes `item` with those queued at the same time; the answer for it. `item` stays the
  // caller's and is written (and may be filled in by the flush) before this returns.
  Error Write(Item& item) const {
    Waiter me;
    me.item = &item;
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&me);
    while (!me.done) {
      // One round trip at a time, which keeps the statements in flight within the cap.
      if (in_flight_) {
        me.turn.wait(lock);
        continue;
      }
      in_flight_ = true;
      const size_t n = std::min(cap_, queue_.size());
      std::vector<Waiter*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      std::vector<Item*> items;
      items.reserve(n);
      for (Waiter* w : batch) items.push_back(w->item);
      std::vector<Error> answers = flush_(items);
      answers.resize(n, Error::New("write group: no answer for the write"));
      lock.lock();
      // Only those the round trip answered wake, and the first still waiting, to send the next:
      // a few hundred runs waiting here cost no wake-ups each time.
      for (size_t i = 0; i < n; ++i) {
        batch[i]->err = std::move(answers[i]);
        batch[i]->done = true;
        if (batch[i] != &me) batch[i]->turn.notify_one();
      }
      ++counts_.flushes;
      counts_.items += static_cast<int64_t>(n);
      counts_.largest = std::max(counts_.largest, n);
      in_flight_ = false;
      if (!queue_.empty() && queue_.front() != &me) queue_.front()->turn.notify_one();
    }
    return me.err;
  }

  // The writes waiting for the one in flight to return.
  size_t Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }
  Counts counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }

 private:
  struct Waiter {
    Item* item = nullptr;
    Error err;
    bool done = false;
    std::condition_variable turn;  // its answer is in, or it may send the next round trip
  };

  const size_t cap_;
  const Flush flush_;
  mutable std::mutex mu_;
  mutable std::deque<Waiter*> queue_;  // guarded by mu_
  mutable bool in_flight_ = false;     // guarded by mu_
  mutable Counts counts_;              // guarded by mu_
};

}  // namespace sc::executor
