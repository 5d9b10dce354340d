#pragma once
// Receiving one POP3 message: the multi-line response up to its end line
// "." CR LF, with the extra "." of stuffed lines removed. The connection is
// also the control connection, so nothing after the end line is consumed:
// it stays in the connection's buffer for the next reply.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/connection.h"

namespace brimlet {

// Where the scan of a multi-line response stands between receives.
struct MessageScan {
  enum class Phase { line_start, mid_line, dot, dot_cr };
  Phase phase = Phase::line_start;
  bool complete = false;  // the end line has been read
};

// Appends the message bytes of `data` to `out`, unstuffed. Returns how many
// bytes of `data` belong to the response: all of them, unless the end line
// ends inside `data`, in which case the count ends with its LF.
std::size_t scan_message_bytes(MessageScan& scan, std::string_view data, std::string& out);

// One chunk: what the connection holds (reading more, within the limit,
// when it holds nothing), scanned, and exactly the bytes that belong to the
// message consumed. The chunk's message text is in `out`.
NetStatus read_message_chunk(Connection& connection, MessageScan& scan, std::string& out, int limit_ms);

}  // namespace brimlet
