#include "mail/message_receiver.h"

#include <cstring>

#include "support/messages.h"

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
          if (p[i] == '.') ++i;
          scan.phase = Phase::mid_line;
        }
        break;
      case Phase::dot_cr:
        if (p[i] == '\n') {
          scan.complete = true;
          ++i;
        } else {
          out.append(".\r");
          scan.phase = Phase::mid_line;
        }
        break;
    }
  }
  return i;
}

long read_chunk(WorkerBlock& block, MessageScan& scan, std::vector<char>& buffer, std::string& out) {
  out.clear();
  long got = recv_some(block, buffer.data(), buffer.size(), true);
  if (got <= 0) return got;
  std::size_t used = scan_message_bytes(scan, std::string_view(buffer.data(), static_cast<std::size_t>(got)), out);
  // The peeked bytes are the head of the stream: take exactly those that
  // belong to this message, leaving the next reply in the socket.
  std::size_t left = used;
  while (left > 0) {
    long r = recv_some(block, buffer.data(), left, false);
    if (r <= 0) return -1;
    left -= static_cast<std::size_t>(r);
  }
  return static_cast<long>(used);
}

void message_receiver::begin(WorkerBlock&) {
  buffer_.resize(kBulkBlock);
  if (show_progress_) write_progress(destination_, "[Bytes transferred: %d]", 0);
}

bool message_receiver::step(WorkerBlock& block) {
  long got = read_chunk(block, scan_, buffer_, text_);
  if (got <= 0) return false;  // closed or failed before the end line
  ++chunks_;
  if (!text_.empty() && !write_failed_) {
    if (!write_all_fd(block, output_fd_, text_.data(), text_.size())) write_failed_ = true;
  }
  total_ += static_cast<std::int64_t>(text_.size());
  block.total = total_;
  if (show_progress_ && (chunks_ <= 4 || chunks_ % 5 == 0))
    write_progress(destination_, "[Bytes transferred: %lld bytes]", static_cast<long long>(total_));
  return !scan_.complete;
}

void message_receiver::finish(WorkerBlock&) {
  // Clears the console's progress line.
  if (show_progress_) write_progress(destination_, "%s", "");
}

}  // namespace brimlet
