#include "core/host_url.h"

#include <string>

#include "platform/exit_code.h"
#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

bool known_scheme(UrlScheme s) { return s != UrlScheme::none && s != UrlScheme::other; }

// A scheme written with its "//": only such a URL names its own host when
// the user gave HOST.
bool has_scheme(std::string_view text) {
  Url url;
  parse_url(text, url);
  return known_scheme(url.scheme);
}

// An empty port is the default one, as in a URL.
bool valid_port_text(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int port = decimal_int(text);
  return port >= 1 && port <= 65535;
}

// The design's form without a scheme: a dotted name before the first "/"
// is the host; a port after it is checked but not taken.
int split_dotted_path(CommandRecord& record, std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::size_t slash = text.find('/');
  const bool http = protocol_of(record.operation) == Protocol::http;
  if (dot != std::string_view::npos && slash != std::string_view::npos && dot < slash) {
    std::string name(text.substr(0, slash));
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
      if (!http && !valid_port_text(name.substr(colon + 1))) return kInvalidUrl;
      name.resize(colon);
    }
    if (!http) record.host_file.set(text.substr(slash));
    record.host.set(name);
    return 0;
  }
  if (http) {
    std::string name(text.substr(0, slash));
    record.host.set(name.substr(0, name.find(':')));
  }
  return 0;
}

}  // namespace

int take_url_credentials(CommandRecord& record, Refusal& refusal) {
  const std::string text = record.host_file.str();
  Url url;
  if (parse_url(text, url, true) != UrlParse::ok || !url.has_userinfo || !known_scheme(url.scheme)) return 0;
  const bool take_user = record.userid.empty();
  const bool same_user = !take_user && record.userid == url.user;
  if (take_user && !record.userid.try_set(url.user)) {
    refusal = too_long("USERID", record.userid.limit);
    return kRefused;
  }
  if ((take_user || same_user) && url.has_password && record.password.empty() &&
      !record.password.try_set(url.password)) {
    refusal = too_long("PASSWORD", record.password.limit);
    return kRefused;
  }
  record.host_file.set(url_without_userinfo(text, true));
  return 0;
}

int split_host_url(CommandRecord& record, bool host_given, Refusal& refusal) {
  if (record.host_file.empty()) return 0;
  const std::string text = record.host_file.str();
  Url url;
  const UrlParse parsed = parse_url(text, url, true);
  const bool named_scheme = has_scheme(text);
  if (host_given && !named_scheme) return 0;
  if (!known_scheme(url.scheme)) return split_dotted_path(record, text);
  if (parsed != UrlParse::ok || url.host.empty()) return kInvalidUrl;

  const bool http = protocol_of(record.operation) == Protocol::http;
  const bool ftp = protocol_of(record.operation) == Protocol::ftp;
  std::string path;
  if (!http) {
    path = percent_decoded(url.path_of(text));
    if (has_control_character(path)) return kInvalidUrl;
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    if (ftp && url.scheme == UrlScheme::ftps && record.tls_mode == kTlsNo) {
      refusal = {"An ftps:// URL is always encrypted: it does not go with TLS(no)."};
      return kRefused;
    }
  }
  CommandRecord changed = record;
  // HTTP took them while its parameters were resolved; a redirect's are
  // the server's, never used.
  if (!http)
    if (int failed = take_url_credentials(changed, refusal)) return failed;
  changed.host.set(url.host);
  if (!http) {
    if (!changed.host_file.try_set(path)) {
      refusal = too_long("HOSTFILE", changed.host_file.limit);
      return kRefused;
    }
    if (url.port != 0) {
      changed.port = url.port;
      changed.port_given = 1;
    }
    // Implicit TLS, on 990 unless a port is written; TLS(yes) stays.
    if (ftp && url.scheme == UrlScheme::ftps && changed.tls_mode != kTlsYes) changed.tls_mode = kTlsImplicit;
  }
  record = changed;
  return 0;
}

}  // namespace brimlet
