#pragma once
// The pieces of a URL the HTTP client needs, the request it sends, and the
// rules that keep a server's redirect from changing more than the URL.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_record.h"

namespace brimlet {

inline constexpr const char* kUserAgent = "Brimlet Version 1.0c";

// True when the URL begins with "https://" (any letter case).
bool url_is_https(std::string_view url);
// The request target of a direct request: the path with its query, "/"
// when there is none; never the fragment.
std::string request_path(std::string_view url);
// Host and port as written ("[::1]:8080"), without the user's
// "user:password@": what the direct connection goes to.
std::string host_and_port_text(std::string_view url);
// "host[:port]" or "[v6][:port]" into a name (no brackets) and a port;
// `default_port` when none is written (an empty port, "host:", is the
// default one too).
void split_host_port(std::string_view text, int default_port, std::string& host, int& port);
// The Host header value: host and port as written, in lower case.
void host_header_value(std::string_view url, std::string& output);

// False when the URL holds a control character (CR, LF, NUL, tab ...), which
// could split the request line into lines of the server's choosing, when
// a port written after its host name is not a number from 1 to 65535
// (108537 would otherwise wrap onto another port), or when its host is a
// malformed "[v6]".
bool url_is_valid(std::string_view url);
// Blanks become "%20" so the request line keeps its three words.
std::string blanks_escaped(std::string_view url);

// The URL a "location:" value names, resolved against the URL just
// requested when it is relative. Empty when it names a scheme other than
// http and https.
std::string resolve_location(std::string_view base, std::string_view location);

// Scheme, host and port of a URL: a URL without a scheme is http, a URL
// without a port uses `default_port` (0: the scheme's, 443 or 80).
struct UrlOrigin {
  bool https = false;
  std::string host;
  int port = 80;
};
UrlOrigin origin_of(std::string_view url, int default_port = 0);
// True when the host part of the URL carries ":port".
bool url_names_port(std::string_view url);
bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

// The whole request: request line, Host, the Accept lines, Authorization
// when `authorise` and both user id and password are set, User-Agent and
// the empty line, every line ended by CR LF. HTTP/1.0, or with
// `keep_alive` HTTP/1.1 and "Connection: keep-alive" after User-Agent.
// `proxy_credentials` ("user:password") go to the proxy as
// Proxy-Authorization. `conditions` (whole header lines, each ended by CR
// LF: Range, If-Range, If-Modified-Since) go before the empty line.
std::string http_request(const CommandRecord& record, std::string_view url, bool via_proxy, bool authorise,
                         bool keep_alive = false, std::string_view proxy_credentials = {},
                         std::string_view conditions = {});

// The URL with an international host name in its ASCII form (UTS #46);
// unchanged when it has none, or one that is not valid.
std::string url_with_ascii_host(std::string_view url);

// An HTTP date (RFC 9110: IMF-fixdate, and the obsolete RFC 850 and
// asctime forms a recipient must take) in seconds since the epoch; -1 when
// the text is none of them.
std::int64_t http_date_seconds(std::string_view text);
// The IMF-fixdate of a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date_text(std::int64_t seconds);

// A Content-Range value "bytes first-last/total" (total "*" when not
// known: -1), or "bytes */total" for an unsatisfied range (first -1).
// False for anything else.
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};
bool parse_content_range(std::string_view text, ContentRange& range);

}  // namespace brimlet
