#include "net/socks.h"

#include <netinet/in.h>

#include <cstring>

#include "net/address.h"

namespace brimlet {

namespace {

thread_local std::string t_failure;

// Exactly `n` bytes of the proxy's reply, waiting within the deadline; the
// bytes after them stay in the connection's buffer for the protocol.
bool read_exact(Connection& c, std::size_t n, const Deadline& deadline, std::string& out, std::string& why) {
  while (c.buffered() < n) {
    const NetStatus s = c.fill(deadline.remaining_ms());
    if (s == NetStatus::ok) continue;
    why = s == NetStatus::timed_out ? "the SOCKS proxy did not answer in time"
                                    : "the SOCKS proxy closed the connection";
    return false;
  }
  out.assign(c.buffered_view().substr(0, n));
  c.consume(n);
  return true;
}

bool send(Connection& c, const std::string& bytes, const Deadline& deadline, std::string& why) {
  if (c.write_all(bytes, deadline.remaining_ms()) == NetStatus::ok) return true;
  why = "the SOCKS proxy closed the connection";
  return false;
}

const char* reply_text(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return nullptr;
  }
}

}  // namespace

std::string SocksProxy::shown() const { return bracketed_host(host) + ":" + std::to_string(port); }

const std::string& last_socks_failure() { return t_failure; }
void set_last_socks_failure(std::string why) { t_failure = std::move(why); }

SocksResult socks_connect(Connection& c, const SocksProxy& proxy, const std::string& name,
                          const SocketAddress& address, int port, const Deadline& deadline, std::string& why) {
  const bool login = proxy.has_credentials;
  if (login && (proxy.user.empty() || proxy.user.size() > 255 || proxy.password.size() > 255)) {
    why = "a SOCKS user name and password hold 1 to 255 bytes each";
    return SocksResult::login_refused;
  }
  if (!name.empty() && name.size() > 255) {
    why = "the host name is longer than SOCKS allows (255 bytes)";
    return SocksResult::refused;
  }
  std::string reply;
  if (!send(c, login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3), deadline, why))
    return SocksResult::failed;
  if (!read_exact(c, 2, deadline, reply, why)) return SocksResult::failed;
  if (reply[0] != 5) {
    why = "the proxy does not speak SOCKS5";
    return SocksResult::failed;
  }
  const auto method = static_cast<unsigned char>(reply[1]);
  if (method == 2 && login) {
    std::string request = "\x01";
    request += static_cast<char>(proxy.user.size());
    request += proxy.user;
    request += static_cast<char>(proxy.password.size());
    request += proxy.password;
    const bool sent = send(c, request, deadline, why);
    std::memset(request.data(), 0, request.size());
    if (!sent || !read_exact(c, 2, deadline, reply, why)) return SocksResult::failed;
    if (reply[1] != 0) {
      why = "the SOCKS proxy refused the user name and password";
      return SocksResult::login_refused;
    }
  } else if (method != 0) {
    why = method == 0xFF ? "the SOCKS proxy accepts none of the login methods offered"
                         : "the SOCKS proxy chose a login method that was not offered";
    return SocksResult::login_refused;
  }

  std::string request("\x05\x01\x00", 3);
  if (!name.empty()) {
    request += '\x03';
    request += static_cast<char>(name.size());
    request += name;
  } else if (address.family() == AF_INET) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr), 4);
  } else {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr),
                   16);
  }
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  if (!send(c, request, deadline, why)) return SocksResult::failed;
  if (!read_exact(c, 4, deadline, reply, why)) return SocksResult::failed;
  if (reply[0] != 5 || reply[2] != 0) {
    why = "the SOCKS proxy's reply is malformed";
    return SocksResult::failed;
  }
  const auto code = static_cast<unsigned char>(reply[1]);
  if (code != 0) {
    const char* text = reply_text(code);
    why = std::string("the SOCKS proxy could not connect: ") + (text ? text : "reply code") + " (" +
          std::to_string(code) + ")";
    return SocksResult::refused;
  }
  std::size_t rest = 0;
  switch (reply[3]) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3: {
      std::string length;
      if (!read_exact(c, 1, deadline, length, why)) return SocksResult::failed;
      rest = static_cast<unsigned char>(length[0]);
      break;
    }
    default:
      why = "the SOCKS proxy's reply is malformed";
      return SocksResult::failed;
  }
  // The bound address and port: not needed for CONNECT.
  if (!read_exact(c, rest + 2, deadline, reply, why)) return SocksResult::failed;
  return SocksResult::connected;
}

}  // namespace brimlet
