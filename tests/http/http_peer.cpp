/*
 * Serves a fixed list of HTTP replies from a background thread, one accepted connection for each
 * reply, in list order. The request head is recorded under a mutex before its reply is sent, so a
 * test can read the requests while the thread still runs. An eventfd, written once by the
 * destructor and never read back, stays readable and makes every later pause() report the stop.
 */
#include "http/http_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace brimlet::test {

std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& extra_headers, bool with_length) {
  // Each extra header must bring its own CRLF, since the blank line follows directly.
  std::string r = "HTTP/1.0 " + status + "\r\n" + extra_headers;
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

HttpPeer::HttpPeer(std::vector<HttpReply> replies, bool ipv6)
    : ipv6_(ipv6), listener_(ipv6), replies_(std::move(replies)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

HttpPeer::~HttpPeer() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
}

std::vector<std::string> HttpPeer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpPeer::wait_done(int limit_ms) {
  for (int waited = 0; waited < limit_ms && thread_.joinable(); waited += 10) {
    pollfd p{stop_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The last request counts as soon as it is recorded, so its reply may still be on the way.
      if (requests_.size() >= replies_.size()) return;
    }
    ::usleep(10000);
  }
}

// false when the server is being stopped. A stall also ends when the
// client gives up and closes `conn`, so the next connection is served.
bool HttpPeer::pause(int ms, int conn) {
  pollfd p[2] = {{stop_.get(), POLLIN, 0}, {conn, POLLRDHUP, 0}};
  ::poll(p, conn >= 0 ? 2 : 1, ms);
  // With ms 0 this only checks for the stop without waiting.
  return p[0].revents == 0;
}

void HttpPeer::run() {
  std::mt19937 rng(4711);
  for (const HttpReply& reply : replies_) {
    int fd = -1;
    for (int waited = 0; fd < 0 && waited < 20000; waited += 50) {
      fd = listener_.accept_one(50);
      if (!pause(0)) return;
    }
    if (fd < 0) return;
    Conn conn(fd);
    std::string request, line, ending;
    while (conn.read_line(line, 5000, &ending)) {
      request += line + ending;
      if (line.empty()) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    std::size_t off = 0;
    const std::string& data = reply.data;
    bool stopped = false;
    while (off < data.size() && !stopped) {
      if (off == reply.stall_at) {
        if (!pause(reply.stall_ms, fd)) return;
        if (reply.close_after_stall) break;
      }
      std::size_t n = data.size() - off;
      if (reply.pieces) n = std::min<std::size_t>(n, 1 + rng() % (off < 200 ? 7 : 3000));
      // Ends the piece exactly at stall_at, or the equality test above would be jumped over: with
      // 250 bytes and stall_at 100, 100 go out, then the stall, then the rest.
      if (reply.stall_at != std::string::npos && off < reply.stall_at) {
        n = std::min(n, reply.stall_at - off);
      } else if (reply.chunk > 0) {
        n = std::min(n, reply.chunk);
        if (!pause(reply.chunk_pause_ms, fd)) return;
      }
      // MSG_NOSIGNAL turns a client that has gone into an error here instead of a SIGPIPE that
      // would kill the test process.
      ssize_t w = ::send(fd, data.data() + off, n, MSG_NOSIGNAL);
      if (w <= 0) {
        stopped = true;
        break;
      }
      off += static_cast<std::size_t>(w);
      if (reply.pieces && off < 200) ::usleep(100);
    }
    // A stall after the last byte never reaches the test inside the loop, so it is held here with
    // the connection still open.
    if (off == reply.stall_at && off == data.size() && reply.stall_ms > 0) {
      if (!pause(reply.stall_ms, fd)) return;
    }
  }
}

std::string request_line(const std::string& request) {
  std::size_t end = request.find("\r\n");
  return request.substr(0, end);
}

bool has_header(const std::string& request, const std::string& name) {
  // The leading CRLF keeps "Host" from matching inside "X-Host"; case must match.
  return request.find("\r\n" + name + ":") != std::string::npos;
}

}  // namespace brimlet::test
