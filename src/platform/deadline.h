#pragma once
// A point in time after which a wait gives up: the network's waits, and
// the waits for a lock another program holds.

#include <chrono>

namespace brimlet {

// A point in time after which a wait gives up.
class Deadline {
 public:
  // `limit_ms` < 0: never.
  explicit Deadline(int limit_ms);
  [[nodiscard]] bool never() const { return never_; }
  // What is left for poll: -1 for never, else >= 0.
  [[nodiscard]] int remaining_ms() const;

 private:
  std::chrono::steady_clock::time_point at_;
  bool never_ = false;
};

}  // namespace brimlet
