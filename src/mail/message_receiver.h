#pragma once
// Receiving one POP3 message: the multi-line response up to its end line
// "." CR LF, with the extra "." of stuffed lines removed. The socket is also
// the control connection, so nothing after the end line is ever consumed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/worker.h"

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

// One chunk: peeks at what has arrived (up to `buffer.size()` bytes),
// scans it, then consumes exactly the bytes that belong to the message.
// The chunk's message text is in `out`. Returns the bytes consumed, 0 when
// the connection was closed, -1 on a receive error or stop.
long read_chunk(WorkerBlock& block, MessageScan& scan, std::vector<char>& buffer, std::string& out);

// The data worker of one message (the worker body of the supervised
// transfer, hence an operation's name): writes the text to `output_fd`. A failed
// write does not stop the receiving, so the connection stays usable for the
// next command; the message then counts as failed.
class message_receiver : public DataWorker {
 public:
  message_receiver(int output_fd, bool show_progress, const char* destination)
      : output_fd_(output_fd), show_progress_(show_progress), destination_(destination) {}

  void begin(WorkerBlock& block) override;
  bool step(WorkerBlock& block) override;
  void finish(WorkerBlock& block) override;

  [[nodiscard]] bool complete() const { return scan_.complete; }
  [[nodiscard]] bool write_failed() const { return write_failed_; }
  [[nodiscard]] std::int64_t total() const { return total_; }

 private:
  int output_fd_;
  bool show_progress_;
  const char* destination_;
  MessageScan scan_;
  std::vector<char> buffer_;
  std::string text_;
  std::int64_t total_ = 0;
  long chunks_ = 0;
  bool write_failed_ = false;
};

}  // namespace brimlet
