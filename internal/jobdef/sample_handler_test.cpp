/*
 * Runs the handler once with a capturing logger and checks both outputs.
 */
#include "internal/jobdef/sample_handler.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace sc::jobdef {
namespace {

TEST(SampleHandlerTest, WritesOneLineAndLogs) {
  std::vector<std::string> records;
  Runtime rt;
  // The sink holds `records` by reference, so the vector is declared before the logger.
  rt.logger = std::make_shared<log::Logger>([&](std::string_view l) { records.emplace_back(l); });
  auto log = NewLogCollector();
  SampleHandler h;
  EXPECT_EQ(h.Key(), "sample-handler");
  // The execution ID comes first and differs from the job ID only in its last character; the
  // parameters may be invalid JSON because Run never reads them.
  Error err = h.Run(Context(), rt,
                    {"65f0c0ffee0123456789abce", "65f0c0ffee0123456789abcd", "schedule",
                     "not json at all", log, nullptr});
  EXPECT_OK(err);
  EXPECT_EQ(log->String(),
            "sample handler executed: jobID=65f0c0ffee0123456789abcd "
            "executionID=65f0c0ffee0123456789abce triggerType=schedule");
  // Stops the test here if nothing was logged, before records[0] is read.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("level=INFO msg=\"sample handler executed\" "
                            "jobID=65f0c0ffee0123456789abcd executionID=65f0c0ffee0123456789abce "
                            "triggerType=schedule\n"),
            std::string::npos)
      << records[0];
}

}  // namespace
}  // namespace sc::jobdef
