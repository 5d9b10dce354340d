// Progress for a log: whole lines, at most one per interval, the last one
// held back and not lost.
#include <gtest/gtest.h>

#include "support/progress_log.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLog, OneLinePerIntervalAndTheLastOneKept) {
  ProgressLog log(5s);
  const auto t0 = ProgressLog::Clock::time_point{} + 1h;
  EXPECT_EQ(log.offer("Connecting to host...h", t0), "Connecting to host...h\n");
  EXPECT_EQ(log.offer("[Bytes transferred: 1]", t0 + 1s), std::nullopt);
  EXPECT_EQ(log.offer("[Bytes transferred: 2]", t0 + 4999ms), std::nullopt);
  // The interval counts from the last line written.
  EXPECT_EQ(log.offer("[Bytes transferred: 3]", t0 + 5s), "[Bytes transferred: 3]\n");
  EXPECT_EQ(log.take_held(t0 + 6s), std::nullopt);  // nothing held: it went out
  EXPECT_EQ(log.offer("[Bytes transferred: 4]", t0 + 6s), std::nullopt);
  EXPECT_EQ(log.offer("[Bytes transferred: 5]", t0 + 7s), std::nullopt);
  EXPECT_EQ(log.take_held(t0 + 8s), "[Bytes transferred: 5]\n");  // the newest
  EXPECT_EQ(log.take_held(t0 + 8s), std::nullopt);
  // Taking the held line counts as writing one.
  EXPECT_EQ(log.offer("Logon Successful", t0 + 9s), std::nullopt);
  EXPECT_EQ(log.offer("Done", t0 + 13s), "Done\n");
}

}  // namespace
}  // namespace brimlet
