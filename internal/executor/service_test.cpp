#include "internal/executor/service.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace sc::executor {
namespace {

// Records what it was given and fails with a fixed text when asked to.
class RecordingHandler : public jobdef::Handler {
 public:
  std::string Description() const override { return "records"; }
  std::string Key() const override { return "rec"; }
  std::string Name() const override { return "Recorder"; }
  Error Run(const Context& ctx, jobdef::Runtime rt, jobdef::ExecuteRequest req) const override {
    calls++;
    jobdef::Appendf(req.log_collector, "params=%s db=%s", req.params,
                    rt.config.scheduler_mongo_database);
    last_had_collector = req.log_collector != nullptr;
    last_ctx_err = ctx.Err();
    if (req.params == "fail") return Error::New("boom: the handler's own text");
    return Error();
  }
  mutable int calls = 0;
  mutable bool last_had_collector = false;
  mutable Error last_ctx_err;  // what the context it was handed said when it ran
};

TEST(ExecutorTest, Execute) {
  auto handler = std::make_shared<RecordingHandler>();
  jobdef::Runtime rt;
  rt.config.scheduler_mongo_database = "meta";
  auto svc = NewService(jobdef::NewRegistry({handler}), rt);

  auto log = jobdef::NewLogCollector();
  Error err = svc->Execute(Context(), "missing", {"e", "j", "manual", "{}", log, nullptr});
  EXPECT_EQ(err.message(), "handler missing not found");
  EXPECT_EQ(handler->calls, 0);
  EXPECT_TRUE(log->Lines().empty());

  EXPECT_OK(svc->Execute(Context(), "rec", {"e", "j", "manual", "{}", log, nullptr}));
  EXPECT_EQ(log->String(), "params={} db=meta");

  // Without a collector the handler still runs with one of its own.
  EXPECT_OK(svc->Execute(Context(), "rec", {"e", "j", "manual", "{}", nullptr, nullptr}));
  EXPECT_TRUE(handler->last_had_collector);

  EXPECT_EQ(svc->Execute(Context(), "rec", {"e", "j", "manual", "fail", log, nullptr}).message(),
            "boom: the handler's own text");

  // The caller's context reaches the handler, which decides what a cancellation means.
  EXPECT_FALSE(handler->last_ctx_err);
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  const int calls = handler->calls;
  EXPECT_OK(svc->Execute(ctx, "rec", {"e", "j", "manual", "{}", log, nullptr}));
  EXPECT_EQ(handler->calls, calls + 1);
  EXPECT_TRUE(handler->last_ctx_err.Is(kCanceled)) << handler->last_ctx_err.message();
}

}  // namespace
}  // namespace sc::executor
