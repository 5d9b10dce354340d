#pragma once
// The .netrc file users keep their logins in: "machine NAME" entries (and
// one "default" entry for every other host), each with "login", "password",
// "account" and "port" tokens; "macdef NAME" macros are passed over up to
// their empty line. Tokens are separated by blanks and line ends; a token in
// double quotes may hold blanks, with "\" taking the next character as it
// is. A "#" where a keyword would stand comments out the rest of its line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

struct NetrcEntry {
  std::string machine;  // empty for the default entry
  bool is_default = false;
  std::string login;
  std::string password;
  bool has_login = false;
  bool has_password = false;
  int port = 0;  // 0: any port
};

struct Netrc {
  std::vector<NetrcEntry> entries;
  [[nodiscard]] bool holds_password() const;
};

// A file larger than this is no .netrc: it is refused, not read.
inline constexpr std::size_t kNetrcLimit = 1024 * 1024;

Netrc parse_netrc(std::string_view text);

// The entry for `host` (any letter case) and `port`: the first machine
// entry of that name whose port is `port` or not given, and whose login is
// `login` when one is asked for (an entry without a login serves any
// user); else the default entry on the same terms; null when none fits.
const NetrcEntry* netrc_match(const Netrc& netrc, std::string_view host, int port, std::string_view login);

enum class NetrcStatus {
  none,     // no file (or NETRC names none that exists)
  ok,
  refused,  // the file cannot be used: `message` says why
};

struct NetrcLoad {
  NetrcStatus status = NetrcStatus::none;
  std::string path;
  std::string message;
  Netrc netrc;
};

// `$NETRC`, else `$HOME/.netrc`, read under the link rule. A file that holds
// a password and can be read by its group or by others is refused, as is
// one that is not a regular file, too large, or unreadable.
NetrcLoad load_netrc();

}  // namespace brimlet
