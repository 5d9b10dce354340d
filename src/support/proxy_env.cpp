/*
 * Reads proxy settings from environment variables and decides which hosts bypass them. The
 * environment functions return the variable's raw text, which parse_proxy() can split into scheme,
 * credentials, host and port. For the bypass, environment_skips_proxy() fetches the list and
 * no_proxy_covers() tests the host against it entry by entry. Host and entries go through the same
 * address parser, so addresses are compared as bytes and names as lower-case text. Nothing is
 * cached: each call reads the environment again.
 */
#include "support/proxy_env.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

std::string variable(const char* name) {
  // getenv gives null for an unset variable, which a std::string must not be built from; unset and
  // empty look the same to callers.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The first of the two spellings that is set and not empty.
std::string either(const char* lower, const char* upper) {
  std::string value = variable(lower);
  if (value.empty() && upper) value = variable(upper);
  return value;
}

// An address of either family with its prefix length; false for a name.
struct Network {
  int family = 0;
  // An IPv4 address fills the first four bytes and the rest stay zero, so one 16-byte comparison
  // serves both families.
  unsigned char bytes[16] = {};
  int bits = 0;
};

bool parse_address(std::string_view text, Network& out) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (::inet_pton(AF_INET, s.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    out.bits = 32;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    out.bits = 128;
    return true;
  }
  return false;
}

// Compares the leading net.bits bits, a byte at a time. A /20 uses the masks FF, FF and F0; a /0
// compares nothing and so matches every address of its family. The prefix must not exceed the
// family's width, which the caller checks first.
bool in_network(const Network& net, const Network& address) {
  if (net.family != address.family) return false;
  int bits = net.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((net.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

// "entry:port" (or "[v6]:port"): the entry and the port, 0 when none.
void split_port(std::string_view entry, std::string& name, int& port) {
  name.assign(entry);
  port = 0;
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return;
  // A bare IPv6 address has colons of its own.
  const bool bracketed = !entry.empty() && entry[0] == '[';
  // A port is taken only after a lone colon or right after a closing bracket, so "::1" stays whole
  // while "[::1]:80" gives "[::1]" and 80.
  if (!bracketed && entry.find(':') != colon) return;
  if (bracketed && (colon == 0 || entry[colon - 1] != ']')) return;
  const std::string digits(entry.substr(colon + 1));
  // A tail that is not a port leaves the entry whole with port 0. The limit of five digits also
  // keeps atoi within int.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return;
  port = std::atoi(digits.c_str());
  name.assign(entry.substr(0, colon));
}

}  // namespace

// `out` is reset first and filled along the way, so after a false return it may hold part of a
// result.
bool parse_proxy(std::string_view text, ProxyUrl::Kind kind, ProxyUrl& out) {
  out = ProxyUrl{};
  out.kind = kind;
  std::string s = trimmed(text);
  const std::size_t sep = s.find("://");
  if (sep != std::string::npos) {
    std::string scheme = s.substr(0, sep);
    to_lower_ascii(scheme);
    if (scheme == "http")
      out.kind = ProxyUrl::Kind::http;
    else if (scheme == "socks5")
      out.kind = ProxyUrl::Kind::socks5;
    else if (scheme == "socks5h")
      out.kind = ProxyUrl::Kind::socks5h;
    else
      return false;
    s = s.substr(sep + 3);
    const std::size_t slash = s.find('/');
    if (slash != std::string::npos) s.resize(slash);
    // The last "@" ends the credentials and the first colon within them ends the user:
    // "user:p@ss@proxy:3128" gives the password "p@ss" and leaves "proxy:3128". A slash in a
    // password has to be percent-encoded, since the text is cut at the first slash before this.
    const std::size_t at = s.rfind('@');
    if (at != std::string::npos) {
      const std::string userinfo = s.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      out.user = percent_decoded(userinfo.substr(0, colon));
      if (colon != std::string::npos) out.password = percent_decoded(userinfo.substr(colon + 1));
      out.has_credentials = true;
      s = s.substr(at + 1);
    }
  }
  if (s.empty() || has_control_character(s)) return false;
  return parse_authority(s, 0, out.host, out.port) == UrlParse::ok && !out.host.empty();
}

// `scheme` is compared as it is, so it must be in lower case; any other value goes straight to
// ALL_PROXY.
std::string environment_proxy_for(std::string_view scheme) {
  std::string value;
  if (scheme == "http") {
    // Under CGI, HTTP_PROXY may be what a client sent as a "Proxy:" header.
    value = either("http_proxy", std::getenv("REQUEST_METHOD") ? nullptr : "HTTP_PROXY");
  } else if (scheme == "https") {
    value = either("https_proxy", "HTTPS_PROXY");
  }
  return value.empty() ? environment_all_proxy() : value;
}

// The upper-case spelling wins here, the reverse of the scheme variables.
std::string environment_all_proxy() { return either("ALL_PROXY", "all_proxy"); }

bool no_proxy_covers(std::string_view list, std::string_view host_in, int port) {
  std::string host(host_in);
  to_lower_ascii(host);
  // Brackets and trailing dots are taken off so that "[::1]" and "example.org." compare like their
  // plain forms.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  Network address;
  const bool is_address = parse_address(host, address);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t", at);
    std::string_view entry = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string name;
    int entry_port = 0;
    split_port(entry, name, entry_port);
    // An entry without a port covers every port.
    if (entry_port != 0 && entry_port != port) continue;
    to_lower_ascii(name);
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos) {
      Network net;
      const std::string bits = name.substr(slash + 1);
      if (!is_address || !parse_address(name.substr(0, slash), net) || bits.empty() || bits.size() > 3 ||
          bits.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const int n = std::atoi(bits.c_str());
      if (n > net.bits) continue;
      net.bits = n;
      if (in_network(net, address)) return true;
      continue;
    }
    Network literal;
    if (parse_address(name, literal)) {
      // Comparing bytes makes "::1" equal to "0:0:0:0:0:0:0:1". A literal address never goes on to
      // the suffix match below.
      if (is_address && literal.family == address.family && std::memcmp(literal.bytes, address.bytes, 16) == 0)
        return true;
      continue;
    }
    // "*.example.org", ".example.org" and "example.org" all end up as the same name, so each
    // covers the domain itself as well as its subdomains.
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

bool environment_skips_proxy(std::string_view host, int port) {
  const std::string list = either("no_proxy", "NO_PROXY");
  return !list.empty() && no_proxy_covers(list, host, port);
}

}  // namespace brimlet
