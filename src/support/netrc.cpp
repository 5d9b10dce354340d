/*
 * Finds the login a user keeps for a host. load_netrc picks the path, opens and checks the file,
 * reads it whole and hands the text to parse_netrc, which pulls words from a Tokens cursor and
 * gathers them into entries. netrc_match then searches those entries for a host, port and login. A
 * missing file leaves the status at none, while one that cannot be used gives refused with a
 * message and no entries.
 */
#include "support/netrc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/link_rule.h"
#include "platform/unique_fd.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A forward-only cursor over text it does not own, so the text must outlive it. The skip methods
// move the same position that next reads from.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next token; false at the end. `line_start` tells whether a line
  // end came before it (or it is the file's first).
  bool next(std::string& token, bool& line_start) {
    token.clear();
    line_start = at_ == 0;
    while (at_ < text_.size() && is_blank(text_[at_])) {
      if (text_[at_] == '\n') line_start = true;
      ++at_;
    }
    if (at_ >= text_.size()) return false;
    // A quoted token may be empty and still counts as one: "a\"b" yields a"b. Without a closing
    // quote it runs on to the end of the text, across line ends.
    if (text_[at_] == '"') {
      ++at_;
      while (at_ < text_.size() && text_[at_] != '"') {
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        token.push_back(text_[at_++]);
      }
      if (at_ < text_.size()) ++at_;  // the closing quote
      return true;
    }
    while (at_ < text_.size() && !is_blank(text_[at_])) token.push_back(text_[at_++]);
    return true;
  }

  // Stops on the line feed without consuming it, so the next token still sees a line start.
  void skip_line() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // A macro's body runs to its first empty line.
  void skip_macro() {
    skip_line();
    while (at_ < text_.size()) {
      // Both skip_line and the end of this loop leave the position on a line feed, so one step
      // reaches the next line.
      ++at_;  // the line feed
      std::size_t end = text_.find('\n', at_);
      std::string_view line = text_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The position stays before the empty line's own line end, so the word after the macro is
      // seen as starting a line.
      if (line.empty()) return;
      if (end == std::string_view::npos) {
        at_ = text_.size();
        return;
      }
      at_ = end;
    }
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Gives 1 to 65535, or -1 for anything else. The five-digit cap keeps atoi from overflowing, and
// "0" gives -1 because a stored 0 means any port.
int port_of(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int port = std::atoi(text.c_str());
  return port >= 1 && port <= 65535 ? port : -1;
}

}  // namespace

bool Netrc::holds_password() const {
  for (const NetrcEntry& e : entries)
    if (e.has_password) return true;
  return false;
}

Netrc parse_netrc(std::string_view text) {
  Netrc netrc;
  Tokens tokens(text);
  std::string token, value;
  bool line_start = false, ignored = false;
  NetrcEntry* current = nullptr;
  while (tokens.next(token, line_start)) {
    if (token[0] == '#' && line_start) {
      tokens.skip_line();
      continue;
    }
    if (token == "machine" || token == "default") {
      NetrcEntry entry;
      entry.is_default = token == "default";
      if (!entry.is_default && !tokens.next(entry.machine, ignored)) break;
      netrc.entries.push_back(std::move(entry));
      // Points into the vector, which may move its entries as it grows, so it is set anew after
      // every push.
      current = &netrc.entries.back();
    } else if (token == "macdef") {
      tokens.skip_macro();
      current = nullptr;
    } else if (token == "login" || token == "password" || token == "account" || token == "port") {
      // The value is taken even outside an entry; otherwise a password spelled "machine" would be
      // read as a keyword.
      if (!tokens.next(value, ignored)) break;
      if (!current) continue;  // outside an entry: belongs to none
      if (token == "login") {
        current->login = value;
        current->has_login = true;
      } else if (token == "password") {
        current->password = value;
        current->has_password = true;
      } else if (token == "port") {
        // A port that is no port makes the entry fit none.
        current->port = port_of(value);
      }
    }
    // Any other word is passed over, as other readers of the file do.
  }
  return netrc;
}

// Two passes let a named machine win over a default entry written above it. With port 21 asked
// for, an entry with port 2121 is passed over and one without a port fits. The result points into
// `netrc`, so it lasts only while those entries stay unchanged.
const NetrcEntry* netrc_match(const Netrc& netrc, std::string_view host, int port, std::string_view login) {
  auto fits = [&](const NetrcEntry& e) {
    if (e.port < 0 || (e.port != 0 && e.port != port)) return false;
    return login.empty() || !e.has_login || e.login == login;
  };
  for (const NetrcEntry& e : netrc.entries)
    if (!e.is_default && equals_ignore_case(e.machine, host) && fits(e)) return &e;
  for (const NetrcEntry& e : netrc.entries)
    if (e.is_default && fits(e)) return &e;
  return nullptr;
}

NetrcLoad load_netrc() {
  NetrcLoad load;
  const char* named = std::getenv("NETRC");
  // An empty NETRC counts as unset, but one naming a missing file does not fall back to HOME.
  if (named && *named) {
    load.path = named;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return load;
    load.path = std::string(home) + "/.netrc";
  }
  UniqueFd file;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
  // regular-file check then refuses.
  if (int err = open_for_reading(load.path, file, O_NONBLOCK)) {
    if (err == ENOENT || err == ENOTDIR) return load;
    load.status = NetrcStatus::refused;
    load.message = err == kLinkRefused ? refused_link_message()
                                       : "The .netrc file " + load.path + " cannot be read: " + std::strerror(err) + ".";
    return load;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    load.status = NetrcStatus::refused;
    load.message = "The .netrc file " + load.path + " is not a regular file.";
    return load;
  }
  if (st.st_size > static_cast<off_t>(kNetrcLimit)) {
    load.status = NetrcStatus::refused;
    load.message = "The .netrc file " + load.path + " is larger than 1 MiB.";
    return load;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  load.netrc = parse_netrc(text);
  // The entries hold their own copies, so the raw text with its passwords is wiped at once.
  explicit_bzero(text.data(), text.size());
  // Judged only after parsing, since it depends on the content: mode 0644 passes with logins
  // alone, but is refused once an entry has a password.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && load.netrc.holds_password()) {
    load.netrc = Netrc{};
    load.status = NetrcStatus::refused;
    load.message = "The .netrc file " + load.path +
                   " holds passwords but others may read it: make it readable by its owner only (chmod 600).";
    return load;
  }
  load.status = NetrcStatus::ok;
  return load;
}

}  // namespace brimlet
