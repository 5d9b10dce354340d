/*
 * Plays a scripted server on a background thread, one client connection at a time. Constructing
 * the peer starts the thread, which accepts a connection, plays the script from its first step and
 * goes back to accepting until told to stop. Received lines, failed expectations and transferred
 * data add up across connections under one mutex, while an atomic flag carries the stop request.
 * Read the results after finish() has joined the thread, since before that they may be partial.
 */
#include "robust/fault_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace brimlet::test {

namespace {

using Clock = std::chrono::steady_clock;

// "PORT h1,h2,h3,h4,p1,p2" into a connected socket; -1 on failure.
int connect_port_line(const std::string& line) {
  int h[4], p[2];
  std::size_t space = line.find(' ');
  // With no PORT line seen yet the argument is empty, so this fails and the data_connect step
  // reports a mismatch.
  if (space == std::string::npos ||
      std::sscanf(line.c_str() + space + 1, "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &p[0],
                  &p[1]) != 6)
    return -1;
  char addr[32];
  std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", h[0], h[1], h[2], h[3]);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port comes as high byte, then low byte: "19,137" gives 19 * 256 + 137 = 5001.
  sa.sin_port = htons(static_cast<uint16_t>(p[0] * 256 + p[1]));
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The thread starts running here, so thread_ must stay the last member declared: run() uses the
// listener, mutex and results at once.
FaultPeer::FaultPeer(std::vector<PeerStep> script, int hold_limit_ms)
    : script_(std::move(script)), hold_limit_ms_(hold_limit_ms), thread_([this] { run(); }) {}

FaultPeer::~FaultPeer() { finish(); }

void FaultPeer::finish() {
  stop_ = true;
  // The joinable check lets the destructor call this again after an explicit finish().
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FaultPeer::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}
std::vector<std::string> FaultPeer::mismatches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatches_;
}
std::string FaultPeer::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}
int FaultPeer::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void FaultPeer::run() {
  while (!stop_) {
    // The short wait lets the loop look at stop_ again when no client comes.
    int fd = listener_.accept_one(50);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    Conn control(fd);
    play(control);
  }
}

void FaultPeer::play(Conn& control) {
  Conn data;
  std::string last_port;
  auto record = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    if (line.rfind("PORT ", 0) == 0) last_port = line;
  };
  for (const PeerStep& s : script_) {
    if (stop_) return;
    switch (s.op) {
      case PeerOp::send:
        // Replies go in small pieces, so split lines are met everywhere;
        // bulk data goes whole.
        if (!control.send(s.text, s.text.size() <= 2048)) return;
        break;
      case PeerOp::expect: {
        std::string line;
        // A client that stops early is judged by its exit status.
        if (!control.read_line(line, hold_limit_ms_)) return;
        record(line);
        // A prefix match, so an empty text accepts any line. A mismatch is noted and the script
        // goes on.
        if (line.rfind(s.text, 0) != 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          mismatches_.push_back("\"" + line + "\" for \"" + s.text + "\"");
        }
        break;
      }
      case PeerOp::read_request:
      case PeerOp::read_message: {
        const std::string end = s.op == PeerOp::read_request ? "" : ".";
        std::string line;
        int count = 0;
        do {
          // The time limit applies to each line, so the count is what ends a client that keeps
          // sending lines.
          if (++count > 100000 || !control.read_line(line, hold_limit_ms_)) return;
          record(line);
        } while (line != end);
        break;
      }
      case PeerOp::data_connect: {
        int fd = connect_port_line(last_port);
        if (fd < 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          mismatches_.push_back("no data connection to \"" + last_port + "\"");
          return;
        }
        data = Conn(fd);
        break;
      }
      case PeerOp::data_send:
        data.send(s.text);
        break;
      case PeerOp::data_recv: {
        // Read before taking the lock, so the accessors are not blocked while data is awaited.
        std::string got = data.read_all(hold_limit_ms_);
        std::lock_guard<std::mutex> lock(mutex_);
        data_ += got;
        break;
      }
      case PeerOp::data_close:
        data.close();
        break;
      case PeerOp::hold:
        hold_until_closed(control, s.ms > 0 ? s.ms : hold_limit_ms_);
        return;
      case PeerOp::close:
        return;
    }
  }
  // Script played: wait for the client to close.
  hold_until_closed(control, hold_limit_ms_);
}

// Input is read and thrown away because closing a socket with unread bytes can reset the
// connection and lose replies still in flight. The short poll keeps stop_ and the deadline
// checked.
void FaultPeer::hold_until_closed(Conn& control, int limit_ms) {
  // Quiet, but reading, until the client goes away.
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  while (!stop_ && Clock::now() < deadline) {
    pollfd p{control.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::recv(control.fd(), buf, sizeof buf, 0) <= 0) break;
  }
}

}  // namespace brimlet::test
