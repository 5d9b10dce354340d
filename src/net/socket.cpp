/*
 * Opens IPv4 TCP connections within a time limit and carries text lines over the resulting
 * descriptors. connect_control runs connect_with_retries, whose opener ends in connect_host_port;
 * that starts a detached thread for the blocking work and waits for it on a shared job. No read
 * buffer is kept between calls, so receive_line can take turns with other readers of the same
 * descriptor.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/limits.h"
#include "net/worker.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHostNameLimit = 299;
constexpr std::size_t kHostPortLimit = 499;
constexpr std::size_t kSendLineLimit = 2046;
constexpr std::size_t kReceiveKeep = 1024;

// Never negative, because poll takes a negative timeout as no limit at all; a passed deadline
// gives 0, one last look without waiting.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Socket values above 0 mean "open" to every caller; keep new sockets clear
// of the standard descriptors even when one of them was closed at start.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up. The duplicate shares the nonblocking mode but
  // needs its own close-on-exec flag. If duplicating fails, the old descriptor is still closed and
  // -1 goes back.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool is_dotted_address(const std::string& name) {
  for (char c : name)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The state a connect worker owns together with its caller; whoever claims
// it first decides: the worker (a result) or the caller (it gave up).
struct ConnectJob {
  std::string host;
  int port = 0;
  Signal done;
  StopEvent stop;
  std::atomic<bool> claimed{false};
  int result = 0;
};

// > 0 socket, -1 name not resolvable, other negative: no socket, 0: the
// connection failed or was refused.
int connect_socket(const std::string& name, int port, const StopEvent& stop) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (is_dotted_address(name)) {
    // A failed conversion makes the connect below fail instead.
    if (::inet_aton(name.c_str(), &addr.sin_addr) == 0) addr.sin_addr.s_addr = INADDR_NONE;
  } else {
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid; just the first
    // address found is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return -1;
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  int fd = above_stdio(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return -2;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return 0;
    }
    for (;;) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Stop is looked at before the socket, so a connection that completes in the same poll is
      // still closed.
      if (n < 0 || p[1].revents) {
        ::close(fd);
        return 0;
      }
      if (p[0].revents) break;
    }
    // poll also reports the socket ready when connecting failed; SO_ERROR tells the two cases
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return 0;
    }
  }
  // Blocking again: every read and wait goes through poll with a limit.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int connect_host_port(const std::string& host, int port) {
  auto job = std::make_shared<ConnectJob>();
  job->host = host.substr(0, kHostNameLimit);
  job->port = port;
  // Name resolution cannot be interrupted: the worker runs on the job it
  // shares with us, and a late result is closed by the worker itself.
  std::thread([job] {
    int s = connect_socket(job->host, job->port, job->stop);
    if (job->claimed.exchange(true)) {
      if (s > 0) ::close(s);
      return;
    }
    job->result = s;
    job->done.post();
  }).detach();

  if (job->done.wait(scaled_ms(45000)) == 1) return job->result;
  // On timeout the caller tries to claim the job. If it wins, stop ends the worker's poll and the
  // worker closes any socket it got; if it loses, a result is on its way and is used although the
  // limit has passed.
  if (!job->claimed.exchange(true)) {
    job->stop.set();
    return 0;
  }
  job->done.wait(-1);  // the worker claimed the job just now; its post follows
  return job->result;
}

int open_connection(CommandRecord& record) {
  if (!record.proxy_host.empty()) return connect_host_port(record.proxy_host.str(), record.proxy_port);
  return connect_host_port(record.host.str(), record.port);
}

int open_connection_to(const std::string& host_and_port) {
  std::string text = host_and_port.substr(0, kHostPortLimit);
  std::size_t slash = text.find('/');
  // The path goes first, so a colon inside it is not taken for a port: "example:8080/a:b" becomes
  // "example:8080", then host "example" and port 8080. Without a colon the port stays 80.
  if (slash != std::string::npos) text.resize(slash);
  int port = 80;
  std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    port = decimal_int(text.substr(colon + 1));
    text.resize(colon);
  }
  return connect_host_port(text, port);
}

int connect_with_retries(CommandRecord& record, const std::string& shown_host,
                         const std::function<int()>& open) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    int s = open();
    record.control_socket = s > 0 ? s : 0;
    if (s > 0) {
      write_progress(record.message_file.c_str(), "Connected.");
      return 1;
    }
    write_progress(record.message_file.c_str(), "Connect Error...");
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(500)));
    write_progress(record.message_file.c_str(), "Re-Trying Connection...%s", shown_host.c_str());
  }
  return 0;
}

// 0 is success here and 50 failure, the reverse of connect_with_retries, whose 1 means connected.
int connect_control(CommandRecord& record, const std::string& shown_host) {
  const char* dest = record.message_file.c_str();
  write_progress(dest, "Connecting to host...%s", shown_host.c_str());
  if (connect_with_retries(record, shown_host, [&record] { return open_connection(record); })) return 0;
  record.control_socket = 0;
  write_message(dest, "Could not connect to host [%s]", shown_host.c_str());
  return 50;
}

int send_text(int socket, std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which by
    // default ends the process. send may take only part of the text, hence the loop.
    ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
  return static_cast<int>(sent);
}

int send_line(int socket, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf uses up its argument list, so the measuring pass gets a copy and the second pass the
  // original.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (needed > 0) {
    std::vector<char> buf(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    line.assign(buf.data(), static_cast<std::size_t>(needed));
  }
  va_end(args);
  // Cut before the line feed is added, so even a shortened line is ended: at most 2046 bytes and
  // the feed, 2047 in all.
  if (line.size() > kSendLineLimit) line.resize(kSendLineLimit);
  line.push_back('\n');
  return send_text(socket, line);
}

LineResult receive_line(int socket, std::string& line, int limit_ms) {
  line.clear();
  std::string raw;
  // The deadline is for the whole line, so a peer sending byte by byte does not extend it; a
  // negative limit ignores it.
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  char buf[4096];
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    int wait = limit_ms < 0 ? -1 : remaining_ms(deadline);
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return LineResult::timed_out;
    if (n < 0) return LineResult::closed;
    // Peek, then take exactly up to the line feed: the next line stays in
    // the socket for whoever reads it next.
    ssize_t got = ::recv(socket, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return LineResult::closed;
    auto* lf = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(got)));
    // With the feed at index 5, six bytes are taken and five belong to the line; without one,
    // everything peeked is taken and the loop goes on for the rest.
    std::size_t take = lf ? static_cast<std::size_t>(lf - buf) + 1 : static_cast<std::size_t>(got);
    ssize_t taken = ::recv(socket, buf, take, MSG_DONTWAIT);
    if (taken <= 0) return LineResult::closed;
    std::size_t body = lf ? static_cast<std::size_t>(taken) - 1 : static_cast<std::size_t>(taken);
    // Past 1024 bytes the line is still taken from the socket but dropped, so the next call starts
    // at a new line.
    if (raw.size() < kReceiveKeep) raw.append(buf, std::min(body, kReceiveKeep - raw.size()));
    if (lf) break;
  }
  // Of a line of 1024 bytes or more, only the first 1023 are kept.
  if (raw.size() >= kReceiveKeep) raw.resize(kReceiveKeep - 1);
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  line = std::move(raw);
  return LineResult::line;
}

bool wait_reply(int socket, std::string& buffer, int seconds, bool report) {
  // The wait is scaled, while the message shows the seconds unscaled; a closed connection gives
  // false without a message.
  LineResult r = receive_line(socket, buffer, scaled_ms(seconds * 1000));
  if (r == LineResult::line) return true;
  buffer.clear();
  if (r == LineResult::timed_out && report)
    write_message("cons", "Host timeout.  No response was received in allotted timeframe (%d) seconds.",
                  seconds);
  return false;
}

void close_socket(int socket) {
  if (socket > 0) ::close(socket);
}

bool local_address_of(int socket, unsigned char out[4]) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  // The address is already in network order, so out[0] is the first number of the dotted form.
  std::memcpy(out, &a.sin_addr.s_addr, 4);
  return true;
}

}  // namespace brimlet
