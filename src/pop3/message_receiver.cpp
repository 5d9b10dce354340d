/*
 * Separates the text of a multi-line reply from its dot framing, one chunk at a time. The position
 * within a line is kept in MessageScan, so a chunk may end anywhere, even between the end line's
 * dot and its CR.
 */
#include "pop3/message_receiver.h"

#include <cstring>


namespace brimlet {

std::size_t scan_message_bytes(MessageScan& scan, std::string_view data, std::string& out) {
  using Phase = MessageScan::Phase;
  const char* p = data.data();
  std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n && !scan.complete) {
    switch (scan.phase) {
      case Phase::mid_line: {
        const void* nl = std::memchr(p + i, '\n', n - i);
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : n;
        out.append(p + i, end - i);
        i = end;
        if (nl) scan.phase = Phase::line_start;
        break;
      }
      case Phase::line_start:
        if (p[i] == '.') {
          scan.phase = Phase::dot;
          ++i;
        } else {
          // The byte is not consumed here; mid_line takes it on the next turn, even when it is a
          // bare LF.
          scan.phase = Phase::mid_line;
        }
        break;
      case Phase::dot:
        if (p[i] == '\r') {
          scan.phase = Phase::dot_cr;
          ++i;
        } else if (p[i] == '\n') {
          scan.complete = true;  // a bare-LF end line from a lax server
          ++i;
        } else {
          // A stuffed line loses its first "."; a lax server's unstuffed
          // line keeps the one it has.
          out.push_back('.');
          // Both "..a" and ".a" come out as ".a".
          if (p[i] == '.') ++i;
          scan.phase = Phase::mid_line;
        }
        break;
      case Phase::dot_cr:
        if (p[i] == '\n') {
          scan.complete = true;
          ++i;
        } else {
          // Not the end line after all, so the two bytes held back go out first.
          out.append(".\r");
          scan.phase = Phase::mid_line;
        }
        break;
    }
  }
  return i;
}

NetStatus read_message_chunk(Connection& connection, MessageScan& scan, std::string& out, int limit_ms) {
  out.clear();
  if (connection.buffered() == 0) {
    NetStatus s = connection.fill(limit_ms);
    if (s != NetStatus::ok) return s;
  }
  // A chunk that holds only the end line returns ok with out empty, so the end shows in
  // scan.complete, not in an empty out.
  connection.consume(scan_message_bytes(scan, connection.buffered_view(), out));
  return NetStatus::ok;
}

}  // namespace brimlet
