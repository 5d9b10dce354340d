#pragma once
// One connection: it owns its socket, its receive buffer and the stream the
// bytes go through (plain, or a TLS layer put in its place mid-connection).
// Lines, whole replies and bulk data are all read through the buffer, so
// bytes that arrive after a line stay there for the next reader: nothing is
// lost and nothing is read twice. Every wait has a limit in milliseconds
// (< 0: none) and returns on time; a reader that meets the end of the
// connection stops at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"
#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace brimlet {

enum class NetStatus {
  ok,
  closed,      // the peer ended the connection (or it is not open)
  timed_out,   // the limit passed without progress
  failed,      // a receive or send error (see Connection::failure)
  file_error,  // the local file of send_file or splice_to failed
};

// too_long: a line beyond the byte budget its reader gave (what is left of
// it stays unread, so the connection is good for nothing more).
enum class LineResult { line, closed, timed_out, too_long };

// A pipe that carries received bytes from a socket into a file inside the
// kernel (splice(2)), so they are copied once and not through the program.
// Made on first use; between two moves it is always empty.
class SplicePipe {
 public:
  // Each move through the pipe is at most this much.
  static constexpr std::size_t kCapacity = 1024 * 1024;
  // False where the system gives no pipe that large, or after a file that
  // takes no splice: the bytes then go through the program as before.
  bool ready();
  [[nodiscard]] int read_end() const { return read_.get(); }
  [[nodiscard]] int write_end() const { return write_.get(); }
  // Drops the pipe and what may be left in it (after a failure: those
  // bytes must never reach another file).
  void reset();
  void disable() {
    reset();
    disabled_ = true;
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
  bool disabled_ = false;
};

class Connection {
 public:
  static constexpr std::size_t kLineKeep = 1023;
  static constexpr std::size_t kDefaultBuffer = 64 * 1024;
  // What one send of a file's bytes on a plain stream takes (send_file).
  static constexpr std::size_t kSendBlock = 64 * 1024;
  // A reply of more lines, or more bytes in all, than this is no reply: a
  // peer could otherwise keep one open for ever, and fill the memory (the
  // dialogue's bounds, net/dialogue.h).
  static constexpr std::size_t kReplyLineLimit = 10000;
  static constexpr std::size_t kReplyByteLimit = 1024 * 1024;

  Connection() = default;
  // Takes the connected socket (made non-blocking here) with a plain stream.
  explicit Connection(UniqueFd socket, std::size_t buffer_size = kDefaultBuffer);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  [[nodiscard]] bool is_open() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  void close();

  // The stream bytes go through. A new one (a TLS layer) takes over for
  // every later read and write; bytes already buffered belong to the old
  // one, so the caller switches only when none are (see buffered()).
  void set_stream(std::unique_ptr<Stream> stream);
  [[nodiscard]] Stream& stream() { return *stream_; }
  [[nodiscard]] bool is_plain() const { return stream_ && stream_->is_plain(); }

  // Bytes received but not yet consumed.
  [[nodiscard]] std::size_t buffered() const { return tail_ - head_; }
  [[nodiscard]] std::string_view buffered_view() const { return {buffer_.data() + head_, buffered()}; }
  void consume(std::size_t n);
  // Reads what is available into the buffer (at least one byte), waiting up
  // to the limit. ok, closed, timed_out or failed.
  NetStatus fill(int limit_ms);
  // The receive buffer's capacity, for bulk readers that scan it in place.
  void reserve_buffer(std::size_t capacity);

  // One line without its line end (LF, and a CR before it), keeping at
  // most `keep` bytes of it (a longer line is cut there, the rest up to its
  // LF read and dropped). The limit covers the whole line.
  LineResult read_line(std::string& line, int limit_ms, std::size_t keep = kLineKeep);
  // The same, with the bytes it reads (line ends included) taken from
  // `budget`: too_long, the rest of the line unread, when they exceed it.
  LineResult read_line(std::string& line, int limit_ms, std::size_t keep, std::size_t& budget);

  // Bulk data: buffered bytes first, else what one receive gives, waiting up
  // to the limit. `got` is the count (0 unless ok).
  NetStatus read_some(char* data, std::size_t size, int limit_ms, std::size_t& got);
  // Every byte, or a failure; the limit is the longest wait without
  // progress.
  NetStatus write_all(std::string_view data, int limit_ms);
  // One command line with CR LF appended. A line that holds CR, LF or NUL is
  // never sent (failed): it would turn into lines of someone else's choice.
  NetStatus send_command(std::string_view line, int limit_ms);
  // Up to `count` bytes of `file_fd` from its current offset, read into
  // `block` and written through the stream (kSendBlock at a time on a plain
  // stream). `sent` is what went out; ok at the end of the file too.
  // `seen`, when given, is shown each piece as it is read (a digest of what
  // is sent, without a second read of the file).
  NetStatus send_file(int file_fd, std::span<char> block, std::size_t count, int limit_ms, std::size_t& sent,
                      const std::function<void(const char*, std::size_t)>& seen = {});
  // True when received bytes may go straight into a file: a plain stream
  // with nothing left in the buffer.
  [[nodiscard]] bool can_splice() const { return stream_ && stream_->is_plain() && head_ == tail_; }
  // Up to `size` received bytes into `file_fd` (at its offset) through
  // `pipe`, as read_some would give them: ok with `moved` > 0, closed at
  // the end of the stream, timed_out after `limit_ms` of silence. When the
  // file refuses them: file_error with `local_error` (errno), the pipe
  // emptied. A file that takes no splice gets the bytes written and the
  // pipe disabled. Only when can_splice() and pipe.ready().
  NetStatus splice_to(int file_fd, SplicePipe& pipe, std::size_t size, int limit_ms, std::size_t& moved,
                      int& local_error);
  // The orderly close of the stream's layer (TLS close_notify), bounded.
  NetStatus shutdown_stream(int limit_ms);
  // Closes the sending side (the peer reads the end of the data).
  void shutdown_write();

  // Why the last failure happened, for messages.
  [[nodiscard]] std::string failure() const;
  // True when the last failure was inside the TLS layer.
  [[nodiscard]] bool tls_failed() const { return stream_ && stream_->layer_failed(); }
  // True when the stream ended (closed) without TLS's close_notify.
  [[nodiscard]] bool end_unproven() const { return stream_ && stream_->end_unproven(); }

 private:
  NetStatus wait_for(IoStatus want, const Deadline& deadline);
  template <typename Op>
  NetStatus drive(Op op, const Deadline& deadline, std::size_t& bytes);
  NetStatus fill_until(const Deadline& deadline);
  NetStatus read_into(char* data, std::size_t size, const Deadline& deadline, std::size_t& got);

  UniqueFd fd_;
  // Declared after the socket: destroyed first, while the socket is open.
  std::unique_ptr<Stream> stream_;
  std::vector<char> buffer_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::string failure_;
};

}  // namespace brimlet
