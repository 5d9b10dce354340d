#include "http/http_session.h"

#include <algorithm>

#include "net/limits.h"
#include "net/secure.h"
#include "support/text_utils.h"

namespace brimlet {

void end_connection(Connection& connection) {
  if (connection.is_open() && !connection.is_plain()) connection.shutdown_stream(wait_ms(Wait::tls_handshake));
  connection.close();
}

HttpSession::~HttpSession() {
  for (auto& [route, connection] : idle_) end_connection(connection);
}

Connection HttpSession::take(const std::string& route) {
  auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == route; });
  if (it == idle_.end()) return {};
  Connection connection = std::move(it->second);
  idle_.erase(it);
  // A look without waiting: a server that closed meanwhile shows its end
  // now, not after the request went out.
  if (connection.buffered() > 0 || connection.fill(0) != NetStatus::timed_out || connection.buffered() > 0)
    end_connection(connection);
  return connection;
}

void HttpSession::keep(const std::string& route, Connection connection) {
  if (!keep_alive_ || !connection.is_open()) return;
  if (idle_.size() >= kIdleLimit) {
    end_connection(idle_.front().second);
    idle_.erase(idle_.begin());
  }
  idle_.emplace_back(route, std::move(connection));
}

int HttpSession::tls_for(const TlsSettings& settings, const std::string& server, const Reporter& report,
                         TlsClient*& out) {
  // The file's name with its length: no name can pass for another key.
  const std::string key = (settings.verify ? "v" : "n") + std::to_string(settings.ca_file.size()) + ":" +
                          settings.ca_file + server;
  auto it = std::find_if(tls_.begin(), tls_.end(), [&](const auto& e) { return e.first == key; });
  if (it != tls_.end()) {
    out = it->second.get();
    return 0;
  }
  std::unique_ptr<TlsClient> made;
  if (int failed = open_tls_client(settings, report, made)) return failed;
  if (tls_.size() >= kTlsLimit) {
    // A kept connection may belong to the context that goes.
    for (auto& [route, connection] : idle_) end_connection(connection);
    idle_.clear();
    tls_.erase(tls_.begin());
  }
  out = made.get();
  tls_.emplace_back(key, std::move(made));
  return 0;
}

std::string http_route(bool https, const std::string& host, int port, const std::string& proxy_host, int proxy_port,
                       const TlsSettings& settings, const SocksProxy& socks) {
  // Each part with its length, so no host or file name can pass for
  // another route.
  auto part = [](const std::string& text) { return std::to_string(text.size()) + ":" + text + " "; };
  std::string route;
  if (!proxy_host.empty()) route = "proxy " + part(proxy_host) + std::to_string(proxy_port) + " ";
  if (https || proxy_host.empty()) route += (https ? "https " : "http ") + part(host) + std::to_string(port);
  to_lower_ascii(route);
  if (https) route += (settings.verify ? " verified " : " unverified ") + part(settings.ca_file);
  if (!socks.empty())
    route += std::string(socks.remote_dns ? " socks5h " : " socks5 ") + part(socks.host) + std::to_string(socks.port) +
             " " + part(socks.user);
  return route;
}

}  // namespace brimlet
