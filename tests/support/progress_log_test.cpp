// Progress for a log: whole lines, at most one per interval, the last one
// held back and not lost.
#include <gtest/gtest.h>

#include "support/progress_log.h"
#include "support/progress_meter.h"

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

namespace brimlet {
namespace {

// The terminal's line: the transfer's own text first, then the file of the
// batch, the percentage where the text has none, the bytes, the rate and
// the time left.
TEST(TransferMeter, LineForms) {
  using std::chrono::milliseconds;
  struct {
    const char* text;
    std::int64_t bytes, size;
    int ms, number, count;
    const char* want;
  } cases[] = {
      {"[39% Completed]", 400 << 10, 1 << 20, 2000, 0, 0,
       "[39% Completed]  400.0 KiB of 1.0 MiB  200.0 KiB/s  0:04 left"},
      {"[Bytes transferred: 1536]", 1536, -1, 1000, 3, 12, "[Bytes transferred: 1536]  file 3 of 12  1.5 KiB  1.5 KiB/s"},
      {"[Bytes transferred: 512]", 512, 2048, 0, 0, 0, "[Bytes transferred: 512]  25%  512 B of 2.0 KiB"},
      {"[0k Completed]", 0, -1, 500, 1, 1, "[0k Completed]  file 1 of 1  0 B"},
      {"[50% Completed]", 5LL << 30, 10LL << 30, 3600000, 0, 0,
       "[50% Completed]  5.0 GiB of 10.0 GiB  1.4 MiB/s  1:00:00 left"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransferMeter::line(c.text, c.bytes, c.size, milliseconds(c.ms), c.number, c.count), c.want) << c.text;
  // A narrow line loses the size first, then the wide gaps, then its end.
  const std::string text = "[Bytes transferred: 70000]";
  const milliseconds second(1000);
  EXPECT_EQ(TransferMeter::line(text, 70000, 140000, second, 1, 2, 200),
            "[Bytes transferred: 70000]  file 1 of 2  50%  68.4 KiB of 136.7 KiB  68.4 KiB/s  0:01 left");
  EXPECT_EQ(TransferMeter::line(text, 70000, 140000, second, 1, 2, 79),
            "[Bytes transferred: 70000]  file 1 of 2  50%  68.4 KiB  68.4 KiB/s  0:01 left");
  EXPECT_EQ(TransferMeter::line(text, 70000, 140000, second, 10, 20, 76),
            "[Bytes transferred: 70000] file 10 of 20 50% 68.4 KiB 68.4 KiB/s 0:01 left");
  EXPECT_EQ(TransferMeter::line(text, 70000, 140000, second, 10, 20, 40), "[Bytes transferred: 70000] file 10 of 20");
}

}  // namespace
}  // namespace brimlet
