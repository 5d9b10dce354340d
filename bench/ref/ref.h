// The reference clients' shared part: blocking sockets on one thread, one
// 256 KiB block buffer, no progress and no retries. They stand for the
// practical limit of a transfer on this machine, so they do nothing a
// transfer does not need.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

constexpr std::size_t kBlock = 256 * 1024;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), errno ? std::strerror(errno) : "failed");
  std::exit(1);
}

inline int connect_to(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  return fd;
}

inline sockaddr_in ipv4(const char* host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    errno = 0;
    die(std::string("not an IPv4 address: ") + host);
  }
  return addr;
}

inline void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies everything the socket delivers until the peer closes into `out`,
// one recv into the block buffer and one write per block.
inline unsigned long long copy_to_eof(int sock, int out, std::vector<char>& block) {
  unsigned long long total = 0;
  for (;;) {
    ssize_t n = ::recv(sock, block.data(), block.size(), 0);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      die("recv");
    }
    write_all(out, block.data(), static_cast<std::size_t>(n));
    total += static_cast<unsigned long long>(n);
  }
}

// An FTP control connection: sends a command, reads the whole reply
// (multi-line forms included) and hands back its code.
class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  void send(const std::string& command) {
    std::string line = command + "\r\n";
    write_all(fd_, line.data(), line.size());
  }

  // Returns the code of the reply; `text` gets its last line.
  int reply(std::string* text = nullptr) {
    std::string first = line();
    if (first.size() < 4) die("short reply: " + first);
    std::string last = first;
    if (first[3] == '-') {
      const std::string end = first.substr(0, 3) + " ";
      do last = line(); while (last.compare(0, 4, end) != 0);
    }
    if (text) *text = last;
    return std::atoi(last.substr(0, 3).c_str());
  }

  void expect(const std::string& command, int code, std::string* text = nullptr) {
    if (!command.empty()) send(command);
    std::string got;
    int c = reply(&got);
    if (c != code) {
      errno = 0;
      die((command.empty() ? std::string("greeting") : command) + " answered: " + got);
    }
    if (text) *text = got;
  }

 private:
  std::string line() {
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) die("control connection");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string buffer_;
};

struct FtpArgs {
  const char* host;
  int port;
  const char* user;
  const char* pass;
  const char* remote;
  const char* local;
  bool passive;
};

inline FtpArgs ftp_args(int argc, char** argv, const char* name) {
  if (argc != 8 || (std::strcmp(argv[7], "active") != 0 && std::strcmp(argv[7], "passive") != 0)) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASS REMOTE LOCAL active|passive\n", name);
    std::exit(2);
  }
  return {argv[1], std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6],
          std::strcmp(argv[7], "passive") == 0};
}

// Logs in and sets binary type; returns the control connection.
inline Control ftp_login(const FtpArgs& a) {
  Control c(connect_to(ipv4(a.host, a.port)));
  c.expect("", 220);
  c.expect(std::string("USER ") + a.user, 331);
  c.expect(std::string("PASS ") + a.pass, 230);
  c.expect("TYPE I", 200);
  return c;
}

// The data connection's set-up before the transfer command: in active mode
// a listening socket on the control connection's own address (announced
// with PORT), in passive mode a connection to the port of the PASV reply at
// the control peer's address, made at once as servers expect.
struct DataSetup {
  int listener = -1;
  int connected = -1;
};

inline DataSetup ftp_data_setup(Control& c, bool passive) {
  DataSetup d;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (passive) {
    if (::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0) die("getpeername");
    std::string text;
    c.expect("PASV", 227, &text);
    auto open = text.find('(');
    unsigned h1, h2, h3, h4, p1, p2;
    if (open == std::string::npos ||
        std::sscanf(text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) {
      errno = 0;
      die("PASV reply: " + text);
    }
    self.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
    d.connected = connect_to(self);
    return d;
  }
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0) die("getsockname");
  self.sin_port = 0;
  d.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (d.listener < 0) die("socket");
  if (::bind(d.listener, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) die("bind");
  if (::listen(d.listener, 1) != 0) die("listen");
  len = sizeof self;
  if (::getsockname(d.listener, reinterpret_cast<sockaddr*>(&self), &len) != 0) die("getsockname");
  unsigned char* ip = reinterpret_cast<unsigned char*>(&self.sin_addr);
  unsigned port = ntohs(self.sin_port);
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "PORT %u,%u,%u,%u,%u,%u", ip[0], ip[1], ip[2], ip[3], port / 256, port % 256);
  c.expect(cmd, 200);
  return d;
}

// After the transfer command's 150: the data connection itself.
inline int ftp_data_open(const DataSetup& d) {
  if (d.connected >= 0) return d.connected;
  int fd = ::accept(d.listener, nullptr, nullptr);
  if (fd < 0) die("accept");
  ::close(d.listener);
  return fd;
}
