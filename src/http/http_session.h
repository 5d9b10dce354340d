#pragma once
// What one worker of an HTTP run keeps between its requests: the
// connections the servers left open (HTTP/1.1 keep-alive), each under the
// route it goes by, and the TLS contexts with the sessions the servers gave,
// so a later connection to the same server resumes rather than repeats the
// handshake. A session belongs to one thread.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/socks.h"
#include "net/tls.h"
#include "support/messages.h"

namespace brimlet {

class HttpSession {
 public:
  // Without `keep_alive` nothing is kept: every request has a connection of
  // its own, closed after its response (HTTP/1.0's one request).
  explicit HttpSession(bool keep_alive = false) : keep_alive_(keep_alive) {}
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  [[nodiscard]] bool keep_alive() const { return keep_alive_; }

  // The connection kept for `route`, when it is still open and the server
  // has sent nothing since (a close, or bytes no request asked for, end
  // it); else a connection that is not open.
  Connection take(const std::string& route);
  // Keeps `connection` for the next request on `route`; beyond the bound the
  // longest idle one is closed.
  void keep(const std::string& route, Connection connection);
  [[nodiscard]] std::size_t kept() const { return idle_.size(); }

  // The TLS context for `settings` and the server `server` ("host:port"),
  // made at first use: 0, or the code of open_tls_client after its message.
  int tls_for(const TlsSettings& settings, const std::string& server, const Reporter& report, TlsClient*& out);

  // Idle connections kept at once, and TLS contexts (one per server).
  static constexpr std::size_t kIdleLimit = 8;
  static constexpr std::size_t kTlsLimit = 32;

 private:
  bool keep_alive_;
  // Before the connections: a TLS connection calls back into its context
  // when the server gives a session, so the contexts outlive them.
  std::vector<std::pair<std::string, std::unique_ptr<TlsClient>>> tls_;  // oldest first
  std::vector<std::pair<std::string, Connection>> idle_;                   // oldest first
};

// Closes a connection whose last response came whole: over TLS after its
// close_notify, without which the TLS session would no longer be one to
// resume.
void end_connection(Connection& connection);

// The route a request goes by, the key of a kept connection: scheme, host
// and port of the origin (in lower case), the proxy it goes through (plain
// HTTP through a proxy is one route whatever the origin), and for TLS the
// trust settings its certificate was checked with; and the SOCKS proxy the
// connection goes through (its user too), when it does.
std::string http_route(bool https, const std::string& host, int port, const std::string& proxy_host, int proxy_port,
                       const TlsSettings& settings, const SocksProxy& socks = {});

}  // namespace brimlet
