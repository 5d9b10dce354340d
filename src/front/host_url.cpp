#include "front/host_url.h"

#include <string>

#include "support/text_utils.h"

namespace brimlet {

void split_host_url(CommandRecord& record) {
  if (record.host_file.empty()) return;
  const std::string url = record.host_file.str();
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
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
    std::string name = rest.substr(0, slash);
    std::size_t colon = name.find(':');
    std::string port_text;
    if (colon != std::string::npos) {
      port_text = name.substr(colon + 1);
      name.resize(colon);
    }
    if (!http) {
      record.host_file.set(rest.substr(slash));
      // Only a real port number of an ftp: URL; anything else is dropped
      // with the rest of the host name's tail.
      if (ftp_url && !port_text.empty() && port_text.size() <= 5 &&
          port_text.find_first_not_of("0123456789") == std::string::npos) {
        int port = decimal_int(port_text);
        if (port >= 1 && port <= 65535) {
          record.port = port;
          record.port_given = 1;
        }
      }
    }
    record.host.set(name);
    return;
  }
  if (http) {
    std::string name = rest.substr(0, slash);
    name = name.substr(0, name.find(':'));
    record.host.set(name);
  }
}

}  // namespace brimlet
