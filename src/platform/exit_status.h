#pragma once

namespace brimlet {

// The process exit status for a command result: the result modulo 256, as
// Linux reports it; a message count above 255 saturates at 255 so that a
// full mailbox never looks empty.
inline int exit_status(int result, bool result_is_count) {
  if (result_is_count && result > 255) return 255;
  return ((result % 256) + 256) % 256;
}

}  // namespace brimlet
