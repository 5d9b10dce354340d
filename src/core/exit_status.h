#pragma once

namespace brimlet {

// The process exit status for a command result: the result modulo 256, as
// Linux reports it; a message count above 255 saturates at 255 so that a
// full mailbox never looks empty, and a failure whose code is a multiple of
// 256 (HTTP status 512) exits with 255, so no failure exits 0.
inline int exit_status(int result, bool result_is_count) {
  if (result_is_count && result > 255) return 255;
  if (result != 0 && result % 256 == 0) return 255;
  return ((result % 256) + 256) % 256;
}

}  // namespace brimlet
