/*
 * Thins progress texts to one line per interval: each text is either passed or held, a newer held
 * text replaces the older, and callers write what is returned.
 */
#include "support/progress_log.h"

namespace brimlet {

std::optional<std::string> ProgressLog::offer(std::string text, Clock::time_point now) {
  if (last_written_ && now - *last_written_ < interval_) {
    held_ = std::move(text);
    return std::nullopt;
  }
  held_.reset();
  last_written_ = now;
  return text + "\n";
}

std::optional<std::string> ProgressLog::take_held(Clock::time_point now) {
  if (!held_) return std::nullopt;
  std::string line = std::move(*held_) + "\n";
  held_.reset();
  last_written_ = now;
  return line;
}

}  // namespace brimlet
