/*
 * Splits a URL into scheme, user, password, host and port, and rewrites URLs for display or reuse.
 * locate() finds only the offsets; parse_url() then decodes the userinfo and lets read_host_port()
 * and port_of() judge the rest, while url_without_userinfo() cuts by the same offsets, so both
 * agree on where the userinfo ends. parse_authority() enters at the host step.
 * masked_url_passwords() works differently: it scans a whole line for "://" and so has its own
 * search for the end of the authority.
 */
#include "support/url.h"

#include "support/text_utils.h"

namespace brimlet {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex(). Setting bit 0x20 lowers a letter, so 'F' becomes 'f' and gives 5 + 10
// = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_control(unsigned char c) { return c < 32 || c == 127; }

UrlScheme scheme_named(std::string_view word) {
  if (equals_ignore_case(word, "http")) return UrlScheme::http;
  if (equals_ignore_case(word, "https")) return UrlScheme::https;
  if (equals_ignore_case(word, "ftp")) return UrlScheme::ftp;
  if (equals_ignore_case(word, "ftps")) return UrlScheme::ftps;
  return UrlScheme::other;
}

// Where the pieces of a URL lie, found without judging them.
struct Layout {
  UrlScheme scheme = UrlScheme::none;
  std::size_t scheme_length = 0;
  std::size_t authority_begin = 0;
  std::size_t authority_end = 0;
  std::size_t at = std::string_view::npos;  // the "@" that ends the userinfo
};

Layout locate(std::string_view text, bool legacy_scheme) {
  Layout l;
  std::size_t i = 0;
  if (!text.empty() && is_alpha(text[0])) {
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
      ++i;
    // The word may turn out to be a host: in "example.org:8080/x" no "://" follows and the name is
    // not one of the four, so the scheme stays none and the authority starts at 0.
    const UrlScheme named = scheme_named(text.substr(0, i));
    if (text.substr(i, 3) == "://") {
      l.scheme = named;
      l.scheme_length = i + 3;
    } else if (legacy_scheme && named != UrlScheme::other && text.substr(i, 1) == ":") {
      // "ftp:" and every "/" after it, as the host step reads it.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] == '/') ++end;
      l.scheme = named;
      l.scheme_length = end;
    }
  }
  if (l.scheme == UrlScheme::none && text.substr(0, 2) == "//") {
    l.authority_begin = 2;  // a host without a scheme: "//host/path"
  } else {
    l.authority_begin = l.scheme_length;
  }
  const bool ftp = l.scheme == UrlScheme::ftp || l.scheme == UrlScheme::ftps;
  std::size_t end = text.find_first_of(ftp ? std::string_view("/") : std::string_view("/?#"), l.authority_begin);
  l.authority_end = end == std::string_view::npos ? text.size() : end;
  // The last "@" counts, so one written unencoded in a password stays in the password: "u:p@q@h"
  // has host "h".
  std::size_t at = text.substr(l.authority_begin, l.authority_end - l.authority_begin).rfind('@');
  if (at != std::string_view::npos) l.at = l.authority_begin + at;
  return l;
}

UrlParse port_of(std::string_view text, int& port) {
  port = 0;
  if (text.empty()) return UrlParse::ok;
  // Five characters at most keep value below 100000, so it cannot overflow; leading zeros count
  // too, and "000080" is refused.
  if (text.size() > 5) return UrlParse::bad_port;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return UrlParse::bad_port;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return UrlParse::bad_port;
  port = value;
  return UrlParse::ok;
}

// "host[:port]" or "[v6][:port]"; `port` 0 when none is written.
UrlParse read_host_port(std::string_view text, std::string& host, bool& bracketed, int& port) {
  // Cleared first, so after bad_host the host is empty; after bad_port it already holds the name,
  // with port 0.
  host.clear();
  bracketed = false;
  port = 0;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return UrlParse::bad_host;
    std::string_view inside = text.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return UrlParse::bad_host;
    for (char c : inside)
      if (!is_hex(c) && c != ':' && c != '.') return UrlParse::bad_host;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return UrlParse::bad_host;
      port_text = rest.substr(1);
    }
    host = std::string(inside);
    bracketed = true;
  } else {
    std::size_t colon = text.find(':');
    // With no colon the whole text is the name. An empty name passes as ok, as for "/path", so the
    // caller has to look at the host.
    std::string_view name = text.substr(0, colon);
    for (char c : name)
      if (is_control(static_cast<unsigned char>(c)) || c == ' ') return UrlParse::bad_host;
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    host = std::string(name);
  }
  return port_of(port_text, port);
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (char c : text)
    if (is_control(static_cast<unsigned char>(c))) return true;
  return false;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skipping both digits means a decoded byte is not looked at again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

UrlParse parse_url(std::string_view text, Url& url, bool legacy_scheme) {
  url = Url{};
  const Layout l = locate(text, legacy_scheme);
  url.scheme = l.scheme;
  url.scheme_length = l.scheme_length;
  url.authority_begin = l.authority_begin;
  url.host_begin = l.at == std::string_view::npos ? l.authority_begin : l.at + 1;
  url.path_begin = l.authority_end;
  if (l.at != std::string_view::npos) {
    std::string_view info = text.substr(l.authority_begin, l.at - l.authority_begin);
    // Split before decoding, so a "%3A" in the user name does not act as the separator.
    std::size_t colon = info.find(':');
    url.has_userinfo = true;
    url.user = percent_decoded(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      url.has_password = true;
      url.password = percent_decoded(info.substr(colon + 1));
    }
    // Tested on the decoded text, so "%0D%0A" is caught as well as raw bytes. The host and port
    // are still unset on this return.
    if (has_control_character(url.user) || has_control_character(url.password)) return UrlParse::bad_text;
  }
  return read_host_port(text.substr(url.host_begin, l.authority_end - url.host_begin), url.host, url.bracketed,
                        url.port);
}

UrlParse parse_authority(std::string_view text, int default_port, std::string& host, int& port) {
  bool bracketed = false;
  UrlParse result = read_host_port(text, host, bracketed, port);
  // A refused port is 0 as well and gets the default, so look at the result before using it.
  if (port == 0) port = default_port;
  return result;
}

std::string url_without_userinfo(std::string_view text, bool legacy_scheme) {
  const Layout l = locate(text, legacy_scheme);
  if (l.at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, l.authority_begin)) + std::string(text.substr(l.at + 1));
}

std::string url_host_text(const Url& url) {
  if (url.bracketed || url.host.find(':') != std::string::npos) return "[" + url.host + "]";
  return url.host;
}

std::string masked_url_passwords(std::string_view text) {
  std::string out(text);
  std::size_t from = 0;
  for (std::size_t mark; (mark = out.find("://", from)) != std::string::npos;) {
    const std::size_t begin = mark + 3;
    // The scheme word before "://" decides where the authority ends, as in
    // parse_url; a blank or a quote ends the URL in a line of text.
    std::size_t word = mark;
    while (word > 0 && (is_alpha(out[word - 1]) || is_digit(out[word - 1]) || out[word - 1] == '+' ||
                        out[word - 1] == '-' || out[word - 1] == '.'))
      --word;
    const UrlScheme scheme = scheme_named(std::string_view(out).substr(word, mark - word));
    const bool ftp = scheme == UrlScheme::ftp || scheme == UrlScheme::ftps;
    std::size_t end = out.find_first_of(ftp ? std::string_view("/ \t\"'") : std::string_view("/?# \t\"'"), begin);
    if (end == std::string::npos) end = out.size();
    std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    // Moves past this "://" even when nothing is masked; otherwise the loop would find the same
    // one again.
    from = begin;
    if (at == std::string::npos || at < begin) continue;
    std::size_t colon = out.find(':', begin);
    if (colon == std::string::npos || colon >= at) continue;
    out.replace(colon + 1, at - colon - 1, "****");
    from = colon + 5;
  }
  return out;
}

}  // namespace brimlet
