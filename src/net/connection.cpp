#include "net/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "net/bulk_path.h"
#include "platform/file_io.h"

namespace brimlet {

Connection::Connection(UniqueFd socket, std::size_t buffer_size) : fd_(std::move(socket)) {
  if (!fd_.valid()) return;
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  stream_ = std::make_unique<PlainStream>(fd_.get());
  buffer_.resize(buffer_size < 4096 ? 4096 : buffer_size);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::move(other.fd_)),
      stream_(std::move(other.stream_)),
      buffer_(std::move(other.buffer_)),
      head_(std::exchange(other.head_, 0)),
      tail_(std::exchange(other.tail_, 0)),
      failure_(std::move(other.failure_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    stream_ = std::move(other.stream_);
    buffer_ = std::move(other.buffer_);
    head_ = std::exchange(other.head_, 0);
    tail_ = std::exchange(other.tail_, 0);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

void Connection::close() {
  stream_.reset();
  fd_.reset();
  head_ = tail_ = 0;
}

void Connection::set_stream(std::unique_ptr<Stream> stream) { stream_ = std::move(stream); }

void Connection::consume(std::size_t n) {
  head_ += std::min(n, buffered());
  if (head_ == tail_) head_ = tail_ = 0;
}

void Connection::reserve_buffer(std::size_t capacity) {
  if (capacity <= buffer_.size()) return;
  if (head_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + head_, buffered());
    tail_ -= head_;
    head_ = 0;
  }
  buffer_.resize(capacity);
}

std::string Connection::failure() const { return failure_.empty() ? std::string("connection closed") : failure_; }

NetStatus Connection::wait_for(IoStatus want, const Deadline& deadline) {
  short events = want == IoStatus::want_write ? POLLOUT : POLLIN;
  for (;;) {
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, deadline.remaining_ms());
    if (n > 0) return NetStatus::ok;  // readable, writable, or an error the next call reports
    if (n == 0) {
      failure_ = "timed out";
      return NetStatus::timed_out;
    }
    if (errno != EINTR) {
      failure_ = std::strerror(errno);
      return NetStatus::failed;
    }
  }
}

// Runs one stream operation to its end: waits while the stream wants to
// read or write (a TLS layer may want either for any operation) and maps
// the outcome; `bytes` is what an ok moved.
template <typename Op>
NetStatus Connection::drive(Op op, const Deadline& deadline, std::size_t& bytes) {
  bytes = 0;
  for (;;) {
    IoResult r = op();
    switch (r.status) {
      case IoStatus::ok:
        bytes = r.bytes;
        return NetStatus::ok;
      case IoStatus::closed:
        return NetStatus::closed;
      case IoStatus::failed:
        failure_ = stream_->failure();
        return NetStatus::failed;
      case IoStatus::want_read:
      case IoStatus::want_write:
        if (NetStatus w = wait_for(r.status, deadline); w != NetStatus::ok) return w;
        break;
    }
  }
}

NetStatus Connection::read_into(char* data, std::size_t size, const Deadline& deadline, std::size_t& got) {
  got = 0;
  if (!stream_) return NetStatus::closed;
  // Read first and wait only when nothing is there: a TLS layer may hold
  // bytes that poll cannot see, and a busy stream needs no wait at all.
  return drive([&] { return stream_->read(data, size); }, deadline, got);
}

NetStatus Connection::fill(int limit_ms) { return fill_until(Deadline(limit_ms)); }

NetStatus Connection::fill_until(const Deadline& deadline) {
  if (head_ == tail_) head_ = tail_ = 0;
  if (tail_ == buffer_.size() && head_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + head_, buffered());
    tail_ -= head_;
    head_ = 0;
  }
  if (tail_ == buffer_.size()) return NetStatus::ok;  // full already
  std::size_t got = 0;
  NetStatus s = read_into(buffer_.data() + tail_, buffer_.size() - tail_, deadline, got);
  tail_ += got;
  return s;
}

LineResult Connection::read_line(std::string& line, int limit_ms, std::size_t keep) {
  std::size_t unbounded = SIZE_MAX;
  return read_line(line, limit_ms, keep, unbounded);
}

LineResult Connection::read_line(std::string& line, int limit_ms, std::size_t keep, std::size_t& budget) {
  line.clear();
  const Deadline deadline(limit_ms);
  // One byte more than is kept shows that the line was longer.
  const std::size_t hold = keep + 1;
  std::string raw;
  for (;;) {
    std::string_view view = buffered_view();
    const void* lf = view.empty() ? nullptr : std::memchr(view.data(), '\n', view.size());
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - view.data()) + 1 : view.size();
    if (take > budget) {
      budget = 0;
      return LineResult::too_long;
    }
    budget -= take;
    std::size_t body = lf ? take - 1 : take;
    if (raw.size() < hold) raw.append(view.data(), std::min(body, hold - raw.size()));
    consume(take);
    if (lf) break;
    NetStatus f = fill_until(deadline);
    if (f == NetStatus::timed_out) return LineResult::timed_out;
    if (f != NetStatus::ok) return LineResult::closed;
  }
  if (raw.size() > keep) raw.resize(keep);
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  line = std::move(raw);
  return LineResult::line;
}

NetStatus Connection::read_some(char* data, std::size_t size, int limit_ms, std::size_t& got) {
  got = 0;
  if (size == 0) return NetStatus::ok;
  if (buffered() > 0) {
    got = std::min(size, buffered());
    std::memcpy(data, buffer_.data() + head_, got);
    consume(got);
    return NetStatus::ok;
  }
  return read_into(data, size, Deadline(limit_ms), got);
}

NetStatus Connection::write_all(std::string_view data, int limit_ms) {
  if (!stream_) return NetStatus::closed;
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = 0;
    // The limit counts from the last progress.
    NetStatus s = drive([&] { return stream_->write(data.data() + done, data.size() - done); }, Deadline(limit_ms), n);
    if (s == NetStatus::closed) failure_ = "connection closed";
    if (s != NetStatus::ok) return s;
    done += n;
  }
  return NetStatus::ok;
}

NetStatus Connection::send_command(std::string_view line, int limit_ms) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    failure_ = "a line break inside the line";
    return NetStatus::failed;
  }
  std::string text;
  text.reserve(line.size() + 2);
  text.append(line);
  text.append("\r\n");
  return write_all(text, limit_ms);
}

NetStatus Connection::send_file(int file_fd, std::span<char> block, std::size_t count, int limit_ms,
                                 std::size_t& sent, const std::function<void(const char*, std::size_t)>& seen) {
  sent = 0;
  if (!stream_) return NetStatus::closed;
  // A plain socket gets read/send in blocks of kSendBlock, not sendfile(2):
  // on this system's loopback, to vsftpd and to pyftpdlib, active and
  // passive, a 1 GiB upload by sendfile (whole, or in chunks of 64 KiB to
  // 1 MiB, or spliced through a pipe) took 1.4-1.9 x the wall time of a
  // 64 KiB read/send loop and 5-8 x its context switches: the kernel's
  // zero-copy skbs wake the receiver in small steps, where a copied block
  // arrives whole (bench/stor_patterns.py measures it). TCP_NOTSENT_LOWAT
  // made it worse, SO_SNDBUF changed nothing, 32-256 KiB blocks tie.
  // A TLS layer takes the whole block per write: one SSL_write of 256 KiB
  // packs full 16 KiB records.
  const std::size_t step = std::min(block.size(), stream_->is_plain() ? kSendBlock : block.size());
  if (step == 0) return NetStatus::failed;
  while (sent < count) {
    ssize_t n = ::read(file_fd, block.data(), std::min(step, count - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure_ = std::strerror(errno);
      return NetStatus::file_error;
    }
    if (n == 0) return NetStatus::ok;  // the file ended
    if (seen) seen(block.data(), static_cast<std::size_t>(n));
    if (NetStatus s = write_all({block.data(), static_cast<std::size_t>(n)}, limit_ms); s != NetStatus::ok) return s;
    sent += static_cast<std::size_t>(n);
  }
  return NetStatus::ok;
}

bool SplicePipe::ready() {
  if (read_.valid()) return true;
  if (disabled_) return false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    disabled_ = true;
    return false;
  }
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  // A small pipe moves too little per call to beat a plain copy.
  if (::fcntl(write_.get(), F_SETPIPE_SZ, static_cast<int>(kCapacity)) < static_cast<int>(kCapacity)) disable();
  return read_.valid();
}

void SplicePipe::reset() {
  read_.reset();
  write_.reset();
}

NetStatus Connection::splice_to(int file_fd, SplicePipe& pipe, std::size_t size, int limit_ms, std::size_t& moved,
                                int& local_error) {
  moved = 0;
  local_error = 0;
  if (!stream_) return NetStatus::closed;
  size = std::min(size, SplicePipe::kCapacity);
  const Deadline deadline(limit_ms);
  ssize_t in = 0;
  for (;;) {
    in = ::splice(fd_.get(), nullptr, pipe.write_end(), nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in > 0) break;
    if (in == 0) return NetStatus::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (NetStatus w = wait_for(IoStatus::want_read, deadline); w != NetStatus::ok) return w;
      continue;
    }
    failure_ = std::strerror(errno);
    return NetStatus::failed;
  }
  // All of it goes out before the next move: the pipe is empty between calls.
  auto left = static_cast<std::size_t>(in);
  while (left > 0) {
    ssize_t out = ::splice(pipe.read_end(), nullptr, file_fd, nullptr, left, SPLICE_F_MOVE);
    if (out > 0) {
      left -= static_cast<std::size_t>(out);
      continue;
    }
    if (out < 0 && errno == EINTR) continue;
    if (out < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A file that is a FIFO or device someone left non-blocking: like a
      // paused reader, its wait is never the network's silence.
      pollfd p{file_fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        local_error = errno;
        pipe.reset();
        return NetStatus::file_error;
      }
      continue;
    }
    if (out < 0 && errno == EINVAL) {
      // A file that takes no splice (one opened to append, some file
      // systems): these bytes are written, later ones are read as usual.
      char chunk[16 * 1024];
      while (left > 0) {
        ssize_t n = ::read(pipe.read_end(), chunk, std::min(left, sizeof chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
        if (int err = write_fully(file_fd, chunk, static_cast<std::size_t>(n))) {
          local_error = err;
          break;
        }
      }
      pipe.disable();
      count_copy(CopyReason::file_refuses_splice, "receiving from here on");
      if (local_error != 0 || left > 0) {
        if (local_error == 0) local_error = EIO;
        return NetStatus::file_error;
      }
      break;
    }
    local_error = out < 0 ? errno : EIO;
    pipe.reset();
    return NetStatus::file_error;
  }
  moved = static_cast<std::size_t>(in);
  return NetStatus::ok;
}

NetStatus Connection::shutdown_stream(int limit_ms) {
  if (!stream_) return NetStatus::closed;
  std::size_t unused = 0;
  return drive([&] { return stream_->shutdown(); }, Deadline(limit_ms), unused);
}

void Connection::shutdown_write() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace brimlet
