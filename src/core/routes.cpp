/*
 * Picks the SOCKS proxy for one connection, from the record or else from the environment, and
 * checks the record's own value. Both entry points read a proxy text through socks_of, so a value
 * check_socks_proxy refuses is one socks_route turns into an empty proxy. socks_route reports
 * nothing itself.
 */
#include "core/routes.h"

#include "support/messages.h"
#include "support/proxy_env.h"
#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

bool is_none(std::string_view text) { return equals_any_ignore_case(text, {"none", "n"}); }

// A SOCKS proxy from its text; false when it names none (or an HTTP one).
bool socks_of(std::string_view text, SocksProxy& out) {
  ProxyUrl proxy_url;
  // `out` is written only after both tests pass; on false it is as the caller left it.
  if (!parse_proxy(text, ProxyUrl::Kind::socks5, proxy_url) || proxy_url.kind == ProxyUrl::Kind::http) return false;
  out.host = proxy_url.host;
  out.port = proxy_url.port ? proxy_url.port : 1080;
  out.user = proxy_url.user;
  out.password = proxy_url.password;
  out.has_credentials = proxy_url.has_credentials;
  out.remote_dns = proxy_url.kind == ProxyUrl::Kind::socks5h;
  return true;
}

}  // namespace

SocksProxy socks_route(const CommandRecord& r, std::string_view host, int port) {
  SocksProxy proxy;
  if (!r.socks_proxy.empty()) {
    // A filled field settles the matter: "none" gives an empty proxy even when ALL_PROXY is set.
    if (!is_none(r.socks_proxy.view())) socks_of(r.socks_proxy.view(), proxy);
    return proxy;
  }
  if (r.proxy_none) return proxy;
  const std::string all = environment_all_proxy();
  if (all.empty() || environment_skips_proxy(host, port)) return proxy;
  if (!socks_of(all, proxy)) proxy = SocksProxy{};
  return proxy;
}

Refusal check_socks_proxy(const CommandRecord& r) {
  SocksProxy proxy;
  if (r.socks_proxy.empty() || is_none(r.socks_proxy.view()) || socks_of(r.socks_proxy.view(), proxy)) return {};
  return {format_text("Invalid SOCKS proxy (%s).", masked_url_passwords(r.socks_proxy.view()).c_str())};
}

}  // namespace brimlet
