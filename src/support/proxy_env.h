#pragma once
// The proxies a user's environment names, as other Internet tools read
// them: `http_proxy` for http:// URLs, `https_proxy` for https:// URLs
// (either also in upper case, except HTTP_PROXY under CGI, where a request's
// "Proxy:" header would arrive as that variable), `ALL_PROXY` for anything
// else and for every protocol when it names a SOCKS proxy, and `no_proxy`
// for the hosts that take none. `ftp_proxy` is not read: FTP is not sent
// through an HTTP proxy.

#include <string>
#include <string_view>

namespace brimlet {

// A proxy as written: "host[:port]", or a URL "scheme://[user[:password]@]host[:port][/]".
struct ProxyUrl {
  enum class Kind { http, socks5, socks5h };
  Kind kind = Kind::http;
  std::string host;
  int port = 0;          // 0: not written
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool has_credentials = false;
};

// False when `text` is no proxy: an unknown scheme, a port that is no port,
// no host. `kind` stands when no scheme is written.
bool parse_proxy(std::string_view text, ProxyUrl::Kind kind, ProxyUrl& out);

// The text of the variable the environment gives for URLs of `scheme`
// ("http" or "https"), else ALL_PROXY's; empty when none is set.
std::string environment_proxy_for(std::string_view scheme);
// ALL_PROXY (or all_proxy), whatever it names.
std::string environment_all_proxy();

// Whether `no_proxy` (a list of names, domain suffixes, "*", addresses and
// CIDR ranges, each optionally with ":port", separated by commas or blanks)
// covers `host`:`port`.
bool no_proxy_covers(std::string_view no_proxy, std::string_view host, int port);
// The environment's no_proxy (or NO_PROXY) covers it.
bool environment_skips_proxy(std::string_view host, int port);

}  // namespace brimlet
