#pragma once

#include "platform/exit_code.h"

namespace brimlet {

// What a command ended with: a failure's code (an ExitCode, or an HTTP
// status passed on), or success and the number of messages counted or
// retrieved (MAILWAITING, EMAIL RETRIEVE; 0 for every other command).
struct Result {
  int code = kSuccess;
  int count = 0;
  [[nodiscard]] bool failed() const { return code != kSuccess; }
};

// The process exit status for a result: the result modulo 256, as Linux
// reports it; a message count above 255 saturates at 255 so that a full
// mailbox never looks empty, and a failure whose code is a multiple of 256
// (HTTP status 512) exits with 255, so no failure exits 0. `result` is a
// code, or for a count's command the count, a failure's code negated.
inline int exit_status(int result, bool result_is_count) {
  if (result_is_count && result > kSaturated) return kSaturated;
  if (result != 0 && result % 256 == 0) return kSaturated;
  return ((result % 256) + 256) % 256;
}

// A command whose result is a count exits with the count, and a failure of
// it with the code negated (Escape at a prompt exits with 254).
inline int exit_status(const Result& result, bool result_is_count) {
  if (!result_is_count) return exit_status(result.code, false);
  return exit_status(result.failed() ? -result.code : result.count, true);
}

}  // namespace brimlet
