/*
 * Parses and prints host text, and wraps a sockaddr_storage whose valid part is length_ bytes
 * long. A length of 0 means empty: family() then answers AF_UNSPEC, and the accessors that branch
 * on it fall through to port 0, empty text or false. local_of and peer_of let the kernel write the
 * storage through get() and set the length only on success. same_host builds on ipv4_bytes, so
 * both spellings of an IPv4 address compare alike.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace brimlet {

bool split_host_and_port(std::string_view text, std::string& host, int& port) {
  port = 0;
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      host = std::string(text);
      return true;
    }
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    std::size_t colon = text.find(':');
    // A second colon marks a bare IPv6 address: "::1" is kept whole with port 0, while "name:110"
    // has one colon and is split.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      host = std::string(text);  // no port, or a bare IPv6 address
      return true;
    }
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    has_port = true;
  }
  if (!has_port) return true;
  // Five digits at most keep value within 99999, so the sum cannot overflow before the range
  // check. "name:" fails here too; host has been set by then although the result is false.
  if (port_text.empty() || port_text.size() > 5) return false;
  int value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

std::string bracketed_host(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) return "[" + host + "]";
  return host;
}

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
  // A longer address would be copied past the end of storage_; refused input leaves the object
  // empty.
  if (!address || length == 0 || length > sizeof storage_) return;
  std::memcpy(&storage_, address, length);
  length_ = length;
}

SocketAddress SocketAddress::local_of(int fd) {
  SocketAddress a;
  // Goes in as the room available and comes back as the size the kernel reports.
  socklen_t len = sizeof a.storage_;
  if (::getsockname(fd, a.get(), &len) == 0) a.length_ = len;
  return a;
}

SocketAddress SocketAddress::peer_of(int fd) {
  SocketAddress a;
  socklen_t len = sizeof a.storage_;
  if (::getpeername(fd, a.get(), &len) == 0) a.length_ = len;
  return a;
}

int SocketAddress::family() const { return length_ ? storage_.ss_family : AF_UNSPEC; }

int SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddress::set_port(int port) {
  auto p = htons(static_cast<std::uint16_t>(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = p;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = p;
}

std::string SocketAddress::host_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool SocketAddress::ipv4_bytes(unsigned char out[4]) const {
  if (family() == AF_INET) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
    return true;
  }
  if (family() == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      std::memcpy(out, a6->s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

bool SocketAddress::same_host(const SocketAddress& other) const {
  unsigned char a[4], b[4];
  bool a4 = ipv4_bytes(a), b4 = other.ipv4_bytes(b);
  // a and b are filled only when their flags are true, so both flags must be tested before memcmp
  // reads them.
  if (a4 || b4) return a4 && b4 && std::memcmp(a, b, 4) == 0;
  if (family() != AF_INET6 || other.family() != AF_INET6) return false;
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&storage_);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

}  // namespace brimlet
