/*
 * Takes the host, and for FTP and POP3 the path and perhaps the port, out of a HOSTFILE written as
 * a URL. The scheme and its slashes are skipped, then the text before the first "/" is cut at ":"
 * into name and port. For HTTP only the host is set and host_file stays whole.
 */
#include "front/host_url.h"

#include <string>

#include "support/text_utils.h"

namespace brimlet {

namespace {

bool has_scheme(std::string_view url) {
  return starts_with_ignore_case(url, "ftp://") || starts_with_ignore_case(url, "http://") ||
         starts_with_ignore_case(url, "https://");
}

// An empty port is the default one, as in a URL.
bool valid_port_text(const std::string& text, int& port) {
  if (text.empty()) return true;
  // Five digits at most keep the number within an int; "70000" passes here and fails the range
  // check below.
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = decimal_int(text);
  return port >= 1 && port <= 65535;
}

}  // namespace

int split_host_url(CommandRecord& record, bool host_given) {
  if (record.host_file.empty()) return 0;
  const std::string url = record.host_file.str();
  // A relative path whose first directory holds a dot is no host name when
  // the user named the host.
  if (host_given && !has_scheme(url)) return 0;
  std::size_t pos = 0;
  const bool ftp_url = starts_with_ignore_case(url, "ftp:");
  if (ftp_url) {
    pos = 4;
  } else if (starts_with_ignore_case(url, "http")) {
    pos = url.size() < 6 ? url.size() : 6;  // "http:/" and "https:" alike
  }
  if (pos > 0)
    while (pos < url.size() && url[pos] == '/') ++pos;
  const std::string rest = url.substr(pos);
  const bool http = record.op_http != 0;

  std::size_t dot = rest.find('.');
  std::size_t slash = rest.find('/');
  // A dot before the first "/" marks a host name: "a.b/pub/x" qualifies, "pub/x.txt" does not.
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
    std::string name = rest.substr(0, slash);
    std::size_t colon = name.find(':');
    std::string port_text;
    if (colon != std::string::npos) {
      port_text = name.substr(colon + 1);
      name.resize(colon);
    }
    if (!http) {
      int port = 0;
      // Checked before the first set(), so a bad port leaves the record untouched.
      if (!valid_port_text(port_text, port)) return kInvalidUrl;
      record.host_file.set(rest.substr(slash));
      // Port 0 means that none was written; the record then keeps its own.
      if (ftp_url && port != 0) {
        record.port = port;
        record.port_given = 1;
      }
    }
    record.host.set(name);
    return 0;
  }
  if (http) {
    std::string name = rest.substr(0, slash);
    name = name.substr(0, name.find(':'));
    record.host.set(name);
  }
  return 0;
}

}  // namespace brimlet
