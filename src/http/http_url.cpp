/*
 * Takes URLs apart, resolves redirect targets, builds the text of an HTTP request and reads the
 * date and range values of a response. Most of the URL functions run parse_url and work from the
 * offsets and fields it fills in, while resolve_location splits its text by hand. http_request
 * draws them together: it converts the host to ASCII first, then derives both the target and the
 * Host value from that one text. The functions keep no state between calls, and failure shows in
 * the result: false, -1, an empty string or the input unchanged.
 */
#include "http/http_url.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "core/base64.h"
#include "net/idn.h"
#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

// http_request sends each entry as an Accept line of its own, in this order.
constexpr std::string_view kAcceptLines[] = {
    "*/*; q=0.300",       "application/octet-stream; q=0.100",
    "text/plain",         "text/html",
    "text/map",           "application/rsu",
    "application/inf",    "text/plain",
    "audio/x-wav",        "audio/x-aiff",
    "audio/basic",        "video/avs-video",
    "video/x-msvideo",    "video/quicktime",
    "video/mpeg",         "image/x-bitmap",
    "image/bmp",          "image/tiff",
    "image/jpeg",         "image/gif",
    "image/map",          "application/editor",
};

// Length of "scheme://" at the start of `text` (letters, digits, "+-."
// after a first letter), 0 when there is none.
std::size_t scheme_length(std::string_view text) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return 0;
  while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (text.substr(i, 3) != "://") return 0;
  return i + 3;
}

// "." and ".." segments of a path removed, as a browser resolves them.
std::string without_dot_segments(std::string_view path) {
  // Works as a stack of segments: a name is pushed, ".." pops the one before it, "." adds nothing.
  // "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  std::vector<std::string_view> out;
  std::size_t pos = 1;  // path begins with "/"
  bool trailing_slash = false;
  // The bound includes path.size() so that a path ending in "/" yields one last empty segment.
  // "/a/" pushes "a" and "", which join to "/a/" again; with "<" the final slash would be lost.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (seg == "..") {
      // A ".." with nothing left to pop is dropped, so "/../x" gives "/x" and the result cannot
      // climb above the root.
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    result += '/';
    result += out[i];
  }
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/b/.." gives
  // "/a/". When nothing is left the result is "/", not an empty path.
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

}  // namespace

bool url_is_https(std::string_view url) { return starts_with_ignore_case(url, "https://"); }

std::string request_path(std::string_view url) {
  Url parsed;
  parse_url(url, parsed);
  std::string_view path = parsed.path_of(url);
  // A fragment is the reader's, never the server's.
  path = path.substr(0, path.find('#'));
  // A request target must begin with "/", so a bare query "?x=1" becomes "/?x=1".
  if (path.empty() || path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string host_and_port_text(std::string_view url) {
  Url parsed;
  parse_url(url, parsed);
  return std::string(url.substr(parsed.host_begin, parsed.path_begin - parsed.host_begin));
}

void split_host_port(std::string_view text, int default_port, std::string& host, int& port) {
  if (parse_authority(text, default_port, host, port) == UrlParse::ok) return;
  // Not a valid authority: the name up to its first ":", as written.
  std::size_t colon = text.find(':');
  host = std::string(text.substr(0, colon));
  // A colon with nothing after it counts as no port: for "host:" the colon is the last character
  // and default_port is used.
  port = colon == std::string_view::npos || colon + 1 == text.size() ? default_port
                                                                     : decimal_int(text.substr(colon + 1));
}

void host_header_value(std::string_view url, std::string& output) { output = lower_ascii(host_and_port_text(url)); }

bool url_is_valid(std::string_view url) {
  if (has_control_character(url)) return false;
  // Only http and https are fetched; "ftp://host/" is no host named "ftp".
  if (std::size_t n = scheme_length(url)) {
    // The view includes "://", so the comparisons below match the whole prefix. A URL without a
    // scheme skips this block and is judged by parse_url alone.
    std::string_view scheme = url.substr(0, n);
    if (!equals_ignore_case(scheme, "http://") && !equals_ignore_case(scheme, "https://")) return false;
  }
  Url parsed;
  return parse_url(url, parsed) == UrlParse::ok;
}

std::string blanks_escaped(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

std::string resolve_location(std::string_view base, std::string_view location) {
  if (std::size_t n = scheme_length(location)) {
    std::string_view scheme = location.substr(0, n);
    if (equals_ignore_case(scheme, "http://") || equals_ignore_case(scheme, "https://"))
      return std::string(location);
    return std::string();
  }
  std::size_t base_scheme = scheme_length(base);
  if (location.substr(0, 2) == "//")
    return (base_scheme ? std::string(base.substr(0, base_scheme - 2)) : std::string("http:")) +
           std::string(location);
  // The base up to its path, and its path without the query.
  std::string_view after = base.substr(base_scheme);
  std::size_t path_start = after.find('/');
  std::string prefix(base.substr(0, base_scheme + (path_start == std::string_view::npos
                                                       ? after.size()
                                                       : path_start)));
  std::string path = path_start == std::string_view::npos ? std::string("/")
                                                           : std::string(after.substr(path_start));
  path = path.substr(0, path.find('?'));
  if (location.empty()) return prefix + path;
  if (location[0] == '?') return prefix + path + std::string(location);
  std::string joined;
  if (location[0] == '/')
    joined = std::string(location);
  else
    joined = path.substr(0, path.rfind('/') + 1) + std::string(location);
  // The query is set aside so that dots inside it are not taken for path segments. Against a base
  // path "/a/b", "../c?x=../y" joins to "/a/../c?x=../y" and resolves to "/c?x=../y".
  std::size_t query = joined.find('?');
  std::string tail = query == std::string::npos ? std::string() : joined.substr(query);
  return prefix + without_dot_segments(joined.substr(0, query)) + tail;
}

UrlOrigin origin_of(std::string_view url, int default_port) {
  UrlOrigin o;
  o.https = url_is_https(url);
  Url parsed;
  parse_url(url, parsed);
  // Lower case here is what lets same_origin compare hosts with a plain ==.
  o.host = lower_ascii(parsed.host);
  // A written port wins, then the caller's default, then the scheme's. An "https" URL without a
  // port gets 8080 when default_port is 8080, and 443 when it is 0.
  o.port = parsed.port ? parsed.port : default_port ? default_port : o.https ? 443 : 80;
  return o;
}

bool url_names_port(std::string_view url) {
  Url parsed;
  parse_url(url, parsed);
  return parsed.port != 0;
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  return a.https == b.https && a.host == b.host && a.port == b.port;
}

std::string url_with_ascii_host(std::string_view url) {
  Url parsed;
  std::string ascii;
  // The host is replaced by offset below, so the parsed name must stand letter for letter at
  // host_begin. If it does not, or the name cannot be converted, the URL goes back as it came.
  if (parse_url(url, parsed) != UrlParse::ok || !is_international(parsed.host) ||
      url.substr(parsed.host_begin, parsed.host.size()) != parsed.host || !ascii_host_name(parsed.host, ascii))
    return std::string(url);
  std::string out(url);
  out.replace(parsed.host_begin, parsed.host.size(), ascii);
  return out;
}

std::string http_request(const CommandRecord& record, std::string_view named_url, bool via_proxy, bool authorise,
                         bool keep_alive, std::string_view proxy_credentials, std::string_view conditions) {
  // The host as DNS knows it, in the target and the Host line alike.
  const std::string ascii_url = url_with_ascii_host(named_url);
  // A view into ascii_url, which has to stay alive and unchanged until the request is built.
  const std::string_view url = ascii_url;
  std::string target;
  if (!via_proxy)
    target = request_path(url);
  else if (starts_with_ignore_case(url, "http://") || starts_with_ignore_case(url, "https://"))
    target = std::string(url);
  else
    target = "http://" + std::string(url);
  std::string host;
  host_header_value(url, host);

  std::string request;
  request.reserve(1024 + target.size());
  request += record.operation == Operation::http_headers ? "HEAD " : "GET ";
  request += blanks_escaped(target);
  request += keep_alive ? " HTTP/1.1\r\nHost: " : " HTTP/1.0\r\nHost: ";
  request += blanks_escaped(host);
  request += "\r\n";
  for (std::string_view accept : kAcceptLines) {
    request += "Accept: ";
    request += accept;
    request += "\r\n";
  }
  if (authorise && !record.userid.empty() && !record.password.empty()) {
    std::string credentials = record.userid.str() + ":" + record.password.str();
    request += "Authorization: Basic ";
    request += base64_encode(credentials);
    request += "\r\n";
  }
  // Tested together with via_proxy, so the proxy's credentials are left out of a request that goes
  // straight to the server.
  if (via_proxy && !proxy_credentials.empty()) {
    request += "Proxy-Authorization: Basic ";
    std::string credentials(proxy_credentials);
    request += base64_encode(credentials);
    request += "\r\n";
  }
  request += "User-Agent: ";
  request += kUserAgent;
  request += "\r\n";
  if (keep_alive) request += "Connection: keep-alive\r\n";
  // Inserted as given. If its last line lacked CR LF, the next append would merely end that line
  // and the header block would have no empty line to close it.
  request += conditions;
  request += "\r\n";
  return request;
}

namespace {

// Digits only, at most 18 of them: -1 otherwise.
std::int64_t whole_number(std::string_view text) {
  // Eighteen digits stay below the int64 limit of about 9.2e18, so the loop cannot overflow. A
  // valid number is never negative, which leaves -1 free to mean failure.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  std::int64_t n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::int64_t http_date_seconds(std::string_view text) {
  // strptime needs text that ends in NUL, which a string_view does not promise.
  const std::string value = trimmed(text);
  // strptime ignores the weekday's name; each form must match to its end.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each form, so fields filled by a form that failed halfway do not reach the next
    // one.
    std::tm t {};
    const char* end = ::strptime(value.c_str(), form, &t);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC whatever the local time zone: "Sun, 06 Nov 1994 08:49:37 GMT"
    // gives 784111777.
    const std::time_t seconds = ::timegm(&t);
    // A date before 1970 gives the same -1 as text that is no date.
    if (seconds < 0) return -1;
    return static_cast<std::int64_t>(seconds);
  }
  return -1;
}

std::string http_date_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc {};
  ::gmtime_r(&t, &utc);
  // Own tables, because strftime's names follow the locale and HTTP dates are in English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return out;
}

bool parse_content_range(std::string_view text, ContentRange& range) {
  range = ContentRange{};
  std::string value = trimmed(text);
  if (value.size() < 6 || !starts_with_ignore_case(value, "bytes ")) return false;
  const std::string_view range_text = std::string_view(value).substr(6);
  const std::size_t slash = range_text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view span = range_text.substr(0, slash), total = range_text.substr(slash + 1);
  // "*" is tested first because whole_number would refuse it; total then stays -1, meaning not
  // known.
  if (total != "*" && (range.total = whole_number(total)) < 0) return false;
  if (span == "*") return range.total >= 0;
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return false;
  range.first = whole_number(span.substr(0, dash));
  range.last = whole_number(span.substr(dash + 1));
  // An unreadable last is -1, below any valid first, so the second test catches it as well as a
  // reversed span.
  if (range.first < 0 || range.last < range.first) return false;
  // Positions count from 0, so last must stay below total: "0-499/500" passes and "0-500/500" does
  // not.
  return range.total < 0 || range.last < range.total;
}

}  // namespace brimlet
