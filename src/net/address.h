#pragma once
// A socket address of either family, and the text forms the protocols need.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brimlet {

// A host as users write it: "name", "name:port", "[v6]", "[v6]:port", or a
// bare IPv6 address (two colons or more and no brackets: no port). `port`
// is 0 when none is written. False when a port is written that is not a
// number from 1 to 65535.
bool split_host_and_port(std::string_view text, std::string& host, int& port);

// The host as it goes into a URL's authority or a "user@host" line: an
// IPv6 address in brackets.
std::string bracketed_host(const std::string& host);

class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const sockaddr* address, socklen_t length);

  // The local or the peer address of a connected socket; empty on failure.
  static SocketAddress local_of(int fd);
  static SocketAddress peer_of(int fd);

  [[nodiscard]] bool empty() const { return length_ == 0; }
  [[nodiscard]] int family() const;  // AF_INET, AF_INET6 or AF_UNSPEC
  [[nodiscard]] int port() const;
  void set_port(int port);
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  [[nodiscard]] sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage_); }
  [[nodiscard]] socklen_t length() const { return length_; }
  // The numeric host text ("127.0.0.1", "::1"), without brackets.
  [[nodiscard]] std::string host_text() const;
  // The four bytes of an IPv4 address (network order); false for IPv6.
  bool ipv4_bytes(unsigned char out[4]) const;
  // Same host, ignoring the port (an IPv4-mapped IPv6 address equals its
  // IPv4 form).
  [[nodiscard]] bool same_host(const SocketAddress& other) const;

 private:
  sockaddr_storage storage_ {};
  socklen_t length_ = 0;
};

}  // namespace brimlet
