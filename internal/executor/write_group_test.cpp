#include "internal/executor/write_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "internal/executor/grouped_run_writes.h"
#include "internal/store/fakes/fakes.h"
#include "pkg/errors/testing.h"

namespace sc::executor {
namespace {

// Bounds the waits for other threads; nothing asserts on speed.
constexpr absl::Duration kPatience = absl::Seconds(60);

// Waits until `done` holds; false when the patience ran out first.
template <typename Done>
bool Await(const Done& done) {
  const absl::Time until = absl::Now() + kPatience;
  while (!done()) {
    if (absl::Now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A flush that notes each round trip and can hold the first one until the test lets it go.
struct Store {
  std::mutex mu;
  std::condition_variable cv;
  bool hold_first = false;
  bool released = false;
  std::vector<size_t> sizes;        // items per round trip
  std::vector<std::thread::id> by;  // the thread that sent each

  WriteGroup<int>::Flush Flush() {
    return [this](const std::vector<int*>& items) {
      std::unique_lock<std::mutex> lock(mu);
      sizes.push_back(items.size());
      by.push_back(std::this_thread::get_id());
      if (hold_first && sizes.size() == 1) cv.wait(lock, [&] { return released; });
      std::vector<Error> answers;
      // Odd items are refused, each with its own text.
      for (int* item : items) {
        answers.push_back(*item % 2 ? Error::New("refused " + std::to_string(*item)) : Error());
        *item += 1000;  // what the store fills in
      }
      return answers;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(WriteGroupTest, ALoneWriteGoesAtOnceOnItsCallersThread) {
  Store store;
  WriteGroup<int> group(50, store.Flush());
  int item = 2;
  EXPECT_OK(group.Write(item));
  // Written and filled in by the time Write returns; no other thread, no wait for company.
  EXPECT_EQ(item, 1002);
  ASSERT_EQ(store.sizes, std::vector<size_t>{1});
  EXPECT_EQ(store.by[0], std::this_thread::get_id());
  int odd = 3;
  EXPECT_EQ(group.Write(odd).message(), "refused 3");
  EXPECT_EQ(group.counts().flushes, 2);
  EXPECT_EQ(group.Queued(), 0u);
}

TEST(WriteGroupTest, WritesAskedForDuringARoundTripShareTheNext) {
  struct Case {
    size_t cap;
    std::vector<size_t> sizes;  // round trips after the first, held one
  };
  const Case cases[] = {{50, {7}}, {3, {3, 3, 1}}, {1, {1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap);
    Store store;
    store.hold_first = true;
    WriteGroup<int> group(c.cap, store.Flush());
    int first = 0;
    std::thread leader([&] { EXPECT_OK(group.Write(first)); });
    ASSERT_TRUE(Await([&] {
      std::lock_guard<std::mutex> lock(store.mu);
      return store.sizes.size() == 1;
    }));
    // Seven writes arrive while the first is in flight.
    std::vector<int> items = {1, 2, 3, 4, 5, 6, 7};
    std::vector<Error> answers(items.size());
    std::vector<std::thread> writers;
    for (size_t i = 0; i < items.size(); ++i) {
      writers.emplace_back([&, i] { answers[i] = group.Write(items[i]); });
    }
    ASSERT_TRUE(Await([&] { return group.Queued() == items.size(); }));
    store.Release();
    leader.join();
    for (std::thread& t : writers) t.join();

    std::vector<size_t> expected = {1};
    expected.insert(expected.end(), c.sizes.begin(), c.sizes.end());
    EXPECT_EQ(store.sizes, expected);
    // Each write has its own answer, whichever round trip carried it.
    for (size_t i = 0; i < items.size(); ++i) {
      const int asked = static_cast<int>(i) + 1;
      EXPECT_EQ(items[i], asked + 1000);
      EXPECT_EQ(answers[i].message(), asked % 2 ? "refused " + std::to_string(asked) : "");
    }
    EXPECT_EQ(group.counts().items, 8);
    EXPECT_EQ(group.counts().largest, std::min<size_t>(c.cap, 7));
  }
}

namespace fakes = store::fakes;

model::JobExecution Record(const model::ObjectID& job) {
  model::JobExecution e;
  e.id = model::ObjectID::New();
  e.job_config_id = job;
  e.status = "running";
  return e;
}

// The shared writes over the stores' fakes, for the records of one job.
class GroupedRunWritesTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::CallLog> log = std::make_shared<fakes::CallLog>();
  std::shared_ptr<fakes::FakeExecutionStore> executions =
      std::make_shared<fakes::FakeExecutionStore>(log);
  std::shared_ptr<fakes::FakeJobStore> jobs = std::make_shared<fakes::FakeJobStore>(log);
  GroupedRunWrites writes{executions, jobs, 50};
  const model::ObjectID job = model::ObjectID::New();
};

TEST_F(GroupedRunWritesTest, ASharedRoundTripThatFailsFailsEachWriteItCarried) {
  struct Case {
    const char* name;
    fakes::Failure failure;
    bool stored;  // the records are in the store all the same
  };
  const Case cases[] = {
      {"refused", fakes::Failure::Once(Error::New("insert timed out")), false},
      {"reply lost", fakes::Failure::Once(Error::New("socket error")).AfterWrite(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executions->Fail("CreateMany", c.failure);
    model::JobExecution exec = Record(job);
    const Error err = writes.Create(Context(), exec);
    EXPECT_EQ(err.message(), c.failure.err.message());
    EXPECT_EQ(fakes::FindByID(executions->execs, exec.id).has_value(), c.stored);
    // Tried again, as the scheduler's write policy does, it goes in (once).
    EXPECT_OK(writes.Create(Context(), exec));
    EXPECT_EQ(std::count_if(executions->execs.begin(), executions->execs.end(),
                            [&](const model::JobExecution& e) { return e.id == exec.id; }),
              1);
  }
  // The same for outcomes and run states: each write answers what its round trip did.
  executions->Fail("UpdateResults", fakes::Failure::Once(Error::New("update timed out")));
  model::JobExecution done = executions->execs.front();
  done.status = "success";
  EXPECT_EQ(writes.UpdateResult(Context(), done).message(), "update timed out");
  EXPECT_OK(writes.UpdateResult(Context(), done));
  jobs->Fail("UpdateRunStates", fakes::Failure::Once(Error::New("state timed out")));
  const store::RunStateChange state{job, "success", absl::Now(), std::nullopt};
  EXPECT_EQ(writes.UpdateRunState(Context(), state).message(), "state timed out");
}

TEST_F(GroupedRunWritesTest, AContextOfItsOwnWritesAlone) {
  auto [with_deadline, cancel] = Context::WithTimeout(Context(), absl::Hours(1));
  model::JobExecution exec = Record(job);
  EXPECT_OK(writes.Create(with_deadline, exec));
  cancel();
  // Cancelled: it fails as the single write does, before any round trip.
  model::JobExecution late = Record(job);
  EXPECT_FALSE(writes.Create(with_deadline, late).ok());
  EXPECT_EQ(log->Count("executions.CreateMany"), 0u);
  EXPECT_EQ(log->Count("executions.Create"), 2u);
  EXPECT_EQ(writes.creates().flushes, 0);

  model::JobExecution shared = Record(job);
  EXPECT_OK(writes.Create(Context(), shared));
  EXPECT_EQ(log->Count("executions.CreateMany"), 1u);
  EXPECT_EQ(writes.creates().flushes, 1);
}

}  // namespace
}  // namespace sc::executor
