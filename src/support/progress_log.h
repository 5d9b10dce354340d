#pragma once
// Progress for a reader that is not a terminal (a log file, cron's mail):
// whole lines, no carriage returns, and at most one line every few seconds.
// A line held back is kept, so the last state still reaches the log before
// the next lasting message and at the end of the run.

#include <chrono>
#include <optional>
#include <string>

namespace brimlet {

class ProgressLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{5000};

  explicit ProgressLog(std::chrono::milliseconds interval = kInterval) : interval_(interval) {}

  // The line to write now for `text` arriving at `now` ("text\n"), or none
  // when it comes too soon after the last one written; it is then held.
  std::optional<std::string> offer(std::string text, Clock::time_point now);
  // The line held back, written now (and so no longer held).
  std::optional<std::string> take_held(Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_written_;
  std::optional<std::string> held_;
};

}  // namespace brimlet
