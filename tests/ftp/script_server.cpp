/*
 * Plays the server side of an FTP session from a text script, on a thread of its own, so that a
 * client can talk to it over real sockets. The constructor starts the thread; run() takes the
 * control connection and hands the script line by line to step(), which sends replies, compares
 * commands and moves data. A PORT, EPRT or passive step sets up the address that a later data
 * connection uses, so it must come first. Mismatches are collected in errors_. The results are
 * written without a lock, so read them after finish(), which joins the thread.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace brimlet::test {

// Starts from a fixed value, so equal lengths give equal bytes and a shorter payload is the
// beginning of a longer one; a test can build the expected data again by itself.
std::string payload_pattern(std::size_t length) {
  std::string out(length, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < length; ++i) {
    // These three shifts never turn a non-zero state into zero, which would otherwise repeat for
    // good.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash before a character other than n, r or 0 yields that character, so two give one
    // backslash. A single one at the very end is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns a connected socket that the caller owns, or -1 with nothing left open. A colon in host
// selects IPv6; from, if given, is an IPv4 address to connect from.
int connect_to(const std::string& host, int port, const std::string& from) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_storage st {};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&st);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&st);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&st), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ScriptServer::ScriptServer(std::string script, int stall_limit_ms, bool ipv6)
    : script_(std::move(script)), stall_limit_ms_(stall_limit_ms), listener_(ipv6), ipv6_(ipv6) {
  // Started in the body, when listener_ and the other members that run() uses are built.
  thread_ = std::thread([this] { run(); });
}

// A std::thread destroyed while still joinable ends the program, so the join must happen here if
// nobody called finish() before.
ScriptServer::~ScriptServer() { finish(); }

void ScriptServer::finish() {
  if (finished_) return;
  finished_ = true;
  if (thread_.joinable()) thread_.join();
}

void ScriptServer::run() {
  // Counts only at the very start of the script, and the rest of the script is then not played:
  // "N: 500" waits 500 milliseconds for a connection that must not come.
  if (script_.rfind("N: ", 0) == 0) {
    // No client may connect at all within the time given.
    int none = listener_.accept_one(std::atoi(script_.c_str() + 3));
    if (none >= 0) {
      errors_.push_back("a connection came, none was expected");
      ::close(none);
    }
    return;
  }
  int fd = listener_.accept_one(stall_limit_ms_);
  if (fd < 0) {
    errors_.push_back("no control connection");
    return;
  }
  Conn control(fd);
  Conn data;
  std::istringstream lines(script_);
  std::string line;
  while (std::getline(lines, line)) {
    // Leading blanks and tabs are dropped and blank lines skipped, but trailing blanks stay part
    // of the step.
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    // After a failed step the rest would only bring follow-on errors, so the run ends here.
    if (!step(line, control, data)) return;
  }
  // Whatever the client still sends is not in the script.
  if (!control.valid()) return;
  std::string extra;
  while (control.read_line(extra, stall_limit_ms_)) {
    received_.push_back(extra);
    // The first QUIT after the script is answered and is no error; a second one, or another line,
    // is.
    if (extra == "QUIT" && !quit_seen_) {
      // The client's goodbye, once.
      quit_seen_ = true;
      control.send("221 Goodbye.\r\n");
      continue;
    }
    errors_.push_back("unexpected line: " + extra);
  }
}

bool ScriptServer::step(const std::string& line, Conn& control, Conn& data) {
  // "S: 220 ready" splits into the kind "S:" and the argument "220 ready"; the blank between them
  // is skipped.
  std::string kind = line.substr(0, 2);
  std::string arg = line.size() > 3 ? line.substr(3) : std::string();
  if (kind == "S:" || kind == "R:") {
    if (!control.send(unescape(arg) + "\r\n", kind == "S:")) errors_.push_back("reply not sent: " + arg);
    return true;
  }
  if (kind == "C:") {
    std::string got, ending;
    if (!control.read_line(got, stall_limit_ms_, &ending)) {
      errors_.push_back("expected \"" + arg + "\", connection ended or stalled");
      return false;
    }
    received_.push_back(got);
    // A wrong line end is noted, but the text is still compared and the script goes on.
    if (ending != "\r\n") errors_.push_back("line without CR LF: " + got);
    // A final star compares the beginning only: "PORT 127,000,000,001,*" checks 21 characters and
    // leaves the port open, as it is not known beforehand.
    bool prefix = !arg.empty() && arg.back() == '*';
    bool match = prefix ? got.compare(0, arg.size() - 1, arg, 0, arg.size() - 1) == 0 : got == arg;
    if (!match) {
      errors_.push_back("expected \"" + arg + "\", got \"" + got + "\"");
      return false;
    }
    if (got.compare(0, 5, "EPRT ") == 0 && got.size() > 8) {
      // "EPRT |2|::1|port|" with its own delimiter.
      const char d = got[5];
      // The search starts behind the protocol number: a, b and c are the delimiters before the
      // host, between host and port, and after the port. If one is missing, the address stays as
      // it was.
      std::size_t a = got.find(d, 6), b = a == std::string::npos ? a : got.find(d, a + 1),
                  c = b == std::string::npos ? b : got.find(d, b + 1);
      if (c != std::string::npos) {
        port_host_ = got.substr(a + 1, b - a - 1);
        port_number_ = std::atoi(got.substr(b + 1, c - b - 1).c_str());
      }
    }
    if (got.compare(0, 5, "PORT ") == 0) {
      int v[6] = {};
      if (std::sscanf(got.c_str() + 5, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        port_host_ = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                     std::to_string(v[3]);
        // High byte first: 200,10 gives 200 * 256 + 10 = 51210.
        port_number_ = v[4] * 256 + v[5];
      }
    }
    return true;
  }
  if (line.rfind("D> connect", 0) == 0) {
    std::string from = line.rfind("D> connect-from ", 0) == 0 ? line.substr(16) : std::string();
    int fd = connect_to(port_host_, port_number_, from);
    if (fd < 0) {
      errors_.push_back("data connection failed");
      // The failure is noted but the script goes on, so its later replies still reach the client.
      return true;
    }
    data = Conn(fd);
    return true;
  }
  if (line == "P: epsv" || line.rfind("P: pasv ", 0) == 0) {
    // A new listener for each passive step, open before the reply that names its port. For 227 the
    // port is split in two: 50000 is sent as 195,80.
    passive_ = std::make_unique<Listener>(ipv6_);
    std::string reply = line == "P: epsv"
                            ? "229 Entering Extended Passive Mode (|||" + std::to_string(passive_->port()) + "|)"
                            : "227 Entering Passive Mode (" + line.substr(8) + "," +
                                  std::to_string(passive_->port() >> 8) + "," +
                                  std::to_string(passive_->port() & 0xff) + ")";
    if (!control.send(reply + "\r\n", true)) errors_.push_back("reply not sent: " + reply);
    return true;
  }
  if (line == "D> accept") {
    int fd = passive_ ? passive_->accept_one(stall_limit_ms_) : -1;
    if (fd < 0) {
      errors_.push_back("no passive data connection");
      return true;
    }
    data = Conn(fd);
    return true;
  }
  if (kind == "D<") {
    // "@1000" stands for 1000 bytes of the pattern. Other text is sent with its escapes resolved
    // and, unlike a reply, without an added line end.
    std::string bytes = !arg.empty() && arg[0] == '@' ? payload_pattern(std::strtoul(arg.c_str() + 1, nullptr, 10))
                                                       : unescape(arg);
    if (!data.send(bytes)) errors_.push_back("data not sent");
    return true;
  }
  if (line == "D: recv") {
    // Appended, so several transfers in one script end up in data_ one after another.
    data_ += data.read_all(stall_limit_ms_);
    return true;
  }
  if (line == "D: close") {
    // In stream mode the closed connection is what tells the client that the file is complete.
    data.close();
    return true;
  }
  if (kind == "W:") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    return true;
  }
  if (line == "X: close") {
    control.close();
    // Ends the run without an error, and without the check for further lines, as the control
    // connection is gone.
    return false;
  }
  errors_.push_back("bad script line: " + line);
  return false;
}

}  // namespace brimlet::test
