#pragma once
// URLs as users write them in HOSTFILE, and as servers send them in
// redirects: one reading for every scheme the program speaks (http, https,
// ftp, ftps) and for the forms without a scheme ("host/path",
// "//host/path", "/path"). The host may be a name without dots, an address,
// or "[v6]"; "user[:password]@" before it is percent-decoded.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet {

enum class UrlScheme { none, http, https, ftp, ftps, other };

enum class UrlParse {
  ok,
  bad_port,  // a port that is not a number from 1 to 65535
  bad_host,  // an unclosed "[", or text after "]" that is no ":port"
  bad_text,  // a control character, written or percent-encoded
};

struct Url {
  UrlScheme scheme = UrlScheme::none;
  std::size_t scheme_length = 0;  // of "scheme://" (or "scheme:" and its slashes)
  bool has_userinfo = false;
  bool has_password = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // as written, an IPv6 address without its brackets
  bool bracketed = false;
  int port = 0;          // 0: none written (or "host:")
  // Offsets into the text: the authority (userinfo included) and the path,
  // which runs from there to the end (query and fragment included).
  std::size_t authority_begin = 0;
  std::size_t host_begin = 0;  // after "user@"
  std::size_t path_begin = 0;
  std::string_view path_of(std::string_view text) const { return text.substr(path_begin); }
};

// Reads `text`. With `legacy_scheme` a scheme word of the four followed by
// ":" and any number of "/" ("ftp:host/x", "HTTP:/host/x") counts as one,
// as the host step has always read it; otherwise only "scheme://" does.
// The authority ends at the first "/" (for ftp and ftps, whose names may
// hold "?" and "#"), or at the first "/", "?" or "#".
UrlParse parse_url(std::string_view text, Url& url, bool legacy_scheme = false);

// "host[:port]" or "[v6][:port]" alone (a proxy host, a Host value): the
// name without brackets and the port, `default_port` when none is written.
UrlParse parse_authority(std::string_view text, int default_port, std::string& host, int& port);

// "%hh" sequences into their bytes; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decoded(std::string_view text);

// True when `text` holds a control character (below 32, or 127).
bool has_control_character(std::string_view text);

// The URL without its "user[:password]@", read as parse_url reads it.
std::string url_without_userinfo(std::string_view text, bool legacy_scheme = false);
// The host as it goes into a URL: an IPv6 address in brackets.
std::string url_host_text(const Url& url);

// `text` with the password of every URL in it replaced by "****", for any
// line that shows what the user wrote.
std::string masked_url_passwords(std::string_view text);

}  // namespace brimlet
