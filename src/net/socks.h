#pragma once
// SOCKS5 (RFC 1928) as a step of connecting: the connection goes to the
// proxy, which is asked to connect on to the host (by its address, resolved
// here, or with `remote_dns` by its name, resolved at the proxy), with a
// user name and password (RFC 1929) when the proxy wants them. Every
// protocol's connections take the same step, so TLS runs inside the tunnel
// as it would on a direct connection. The proxy's replies are read byte by
// byte to their known lengths (at most 262 bytes), within the attempt's
// limit; a refusal names the proxy's reason.

#include <string>

#include "net/address.h"
#include "net/connection.h"
#include "platform/deadline.h"

namespace brimlet {

struct SocksProxy {
  std::string host;
  int port = 1080;
  std::string user;
  std::string password;
  bool has_credentials = false;
  bool remote_dns = false;  // socks5h: the proxy resolves the name
  [[nodiscard]] bool empty() const { return host.empty(); }
  // "host:port" as messages show it (never the credentials).
  [[nodiscard]] std::string shown() const;
};

// refused: the proxy would not connect to this address (another may do);
// login_refused: it takes none of our logins, for any address.
enum class SocksResult { connected, refused, login_refused, failed };

// On `connection` (connected to the proxy): the greeting, the login when
// asked for, and CONNECT to `name` (sent as a name) or to `address` (when
// `name` is empty), port `port`. `why` says what went wrong.
SocksResult socks_connect(Connection& connection, const SocksProxy& proxy, const std::string& name,
                          const SocketAddress& address, int port, const Deadline& deadline, std::string& why);

// Why this thread's last connection through a SOCKS proxy failed; empty
// after one that did not fail in the proxy's dialogue.
const std::string& last_socks_failure();
void set_last_socks_failure(std::string why);

}  // namespace brimlet
