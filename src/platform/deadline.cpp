/*
 * Turns a limit into a point on the steady clock and reports the time left.
 */
#include "platform/deadline.h"

namespace brimlet {

Deadline::Deadline(int limit_ms) : never_(limit_ms < 0) {
  if (!never_) at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
}

int Deadline::remaining_ms() const {
  if (never_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
  // A passed point gives 0, since -1 would mean no limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace brimlet
