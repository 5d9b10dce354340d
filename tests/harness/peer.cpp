/*
 * Plays the server side of a scripted conversation against a client and records what the client
 * sent, with departures from the script kept as error texts. The constructor splits the script
 * into parts, one for an expected connection, decodes the bytes to send and starts a thread, which
 * accepts connections and has a Session play a part step by step. The "Y:" steps answer freely
 * from declared files instead of following fixed lines. Sessions may run at the same time, so they
 * write their results into the Peer under its mutex, and the accessors copy them out under the
 * same lock. finish() wakes the waiting threads through an eventfd and joins them; results are
 * complete only after it.
 */
#include "harness/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "harness/test_ca.h"

namespace brimlet::test {

using Clock = std::chrono::steady_clock;

// The same length gives the same bytes in any run, so a test can compute what it should have
// received instead of storing it. A shorter pattern is a prefix of a longer one.
std::string payload_pattern(std::size_t length) {
  std::string out(length, '\0');
  // The state must start non-zero: shifts and exclusive-ors would keep a zero at zero for good.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

// The inverse of unescape(), for putting arbitrary bytes on one script line. CR, LF, NUL and the
// backslash are escaped, and other bytes pass unchanged; CR LF becomes the four characters \r\n.
std::string escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t slash = text.find('\\', i);
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (slash == std::string_view::npos || slash + 1 == text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, slash - i));
    const char c = text[slash + 1];
    // An unknown escape stands for its own character, which also turns a doubled backslash into
    // one. Exactly one character is consumed, so \01 is a NUL followed by the digit 1.
    out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c);
    i = slash + 2;
  }
  return out;
}

// The bytes a step sends, taken from its script line once: a part may play
// many times, and a large body must not wait to be decoded.
std::string bytes_of(const std::string& line) {
  const std::string_view kind = std::string_view(line).substr(0, 2);
  // Nothing after the two-letter kind and its blank means no bytes at all, not even the CR LF of
  // an "S:" line.
  if (line.size() <= 3) return {};
  if (kind == "S:" || kind == "R:") return unescape(std::string_view(line).substr(3)) + "\r\n";
  // A "D<" line with '@' gets no bytes here; step() generates its pattern when the step is played.
  if (kind == "B:" || kind == "B~" || kind == "B!" || (kind == "D<" && line[3] != '@'))
    return unescape(std::string_view(line).substr(3));
  return {};
}

// A trailing '*' makes the pattern a prefix: "RETR *" takes "RETR a.txt", and "*" alone takes any
// line. Without it the whole line must be equal, so an empty pattern matches only an empty line.
bool matches(const std::string& got, const std::string& pattern) {
  const bool prefix = !pattern.empty() && pattern.back() == '*';
  return prefix ? got.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0 : got == pattern;
}

// A client that stops reading cannot hold the peer: sends give up after
// the stall limit.
void limit_sends(int fd, int ms) {
  // The limit is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open. A colon in
// `host` selects IPv6. `from` is an IPv4 source address and so goes only with an IPv4 host.
int connect_to(const std::string& host, int port, const std::string& from) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local {};
    // The port stays 0, so the system picks a free one and only the source address is fixed.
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

// Small pieces where a reader meets split lines (the first 4 KiB), larger
// ones after, so that big bodies still go quickly.
bool send_in_pieces(Conn& conn, std::string_view bytes) {
  constexpr std::size_t kSmall = 4096;
  if (!conn.send(bytes.substr(0, kSmall), true)) return false;
  // The fixed seed makes a thread repeat the same row of piece sizes from run to run. Being
  // thread_local, the generator needs no lock when sessions play side by side.
  static thread_local std::mt19937 rng(4711);
  // Bodies of up to 4096 bytes never enter this loop, as substr() above already took them whole.
  // The rest goes in pieces of 1 to 3000 bytes, the last cut to what remains.
  for (std::size_t off = kSmall; off < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - off, 1 + rng() % 3000);
    if (!conn.send(bytes.substr(off, n))) return false;
    off += n;
  }
  return true;
}

// An empty name, as in a bare "T: accept", means the ordinary server certificate. A null result
// marks an unknown name, which tls() reports as a script error.
const CertFiles* certificate(const std::string& name) {
  const TestCa& ca = TestCa::get();
  if (name.empty() || name == "server" || name == "client-cert") return &ca.server();
  if (name == "expired") return &ca.expired();
  if (name == "other-name") return &ca.other_name();
  if (name == "unknown-ca") return &ca.unknown_ca();
  if (name == "international") return &ca.international();
  return nullptr;
}

}  // namespace

// One connection's share of the script. `steps` and `bytes` run in parallel, so a step and its
// bytes must be added together. A `none_ms` of 0 or more turns the part into a check that nobody
// connects.
struct Peer::Part {
  std::vector<std::string> steps;
  std::vector<std::string> bytes;  // what each step sends, decoded
  int none_ms = -1;  // an "N:" part: no connection within this long
};

// One connection playing its part of the script.
class Peer::Session {
 public:
  Session(Peer& peer, int fd, int index) : peer_(peer), control_(fd), index_(index) {}
  void play(const Part& part);

 private:
  bool step(const std::string& line, const std::string& bytes);
  // Returns true when it has dealt with the line, so the caller reads on. A pattern that itself
  // takes FEAT, such as "FEAT" or "*", leaves the line to the script.
  bool answer_unscripted_feat(const std::string& got, const std::string& pattern) {
    if (got != "FEAT" || matches(got, pattern)) return false;
    control_.send("502 Command not implemented.\r\n");
    return true;
  }
  bool expect_line(const std::string& pattern);
  bool read_request(const std::string& pattern, std::string* first_line = nullptr);
  bool read_message();
  bool stay_quiet(int ms);
  void hold(int ms);
  bool send_lines(const std::string& arg);
  bool send_lines_on(Conn& conn, const std::string& arg);
  bool tls(const std::string& arg, bool refused);
  bool serve();
  bool serve_http();
  bool serve_smtp();
  // QUIT in a served session: "221 Goodbye." and the end of the part.
  bool goodbye();
  bool serve_retrieve(const std::string& name);
  bool serve_store(const std::string& name);
  bool open_served_data();
  bool reply(const std::string& text) { return control_.send(text + "\r\n"); }
  void after_part();
  // A step that went against the script ends the part and the connection.
  bool fail() {
    control_.close();
    return false;
  }
  void note_port(const std::string& line);
  void error(const std::string& text) {
    // The number is added only when the script has several parts; index 1 reads as "connection 2:
    // ".
    peer_.error(peer_.parts_.size() > 1 ? "connection " + std::to_string(index_ + 1) + ": " + text : text);
  }
  // raw_ gets the line with the ending it came with, received_ the bare line, and only for
  // commands. Header fields and message text pass `command` as false, so they show up in raw_
  // alone.
  void keep(const std::string& line, const std::string& ending, bool command) {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    peer_.raw_.push_back(line + ending);
    if (command) peer_.received_.push_back(line);
  }
  [[nodiscard]] int limit() const { return peer_.options_.stall_limit_ms; }

  Peer& peer_;
  Conn control_;
  // Holds one data connection at a time; a later connect or accept step replaces it.
  Conn data_;
  int index_;
  // Set by a passive reply and dropped by PORT or EPRT in serve(), so while it is set the client
  // is the one who opens the data connection.
  std::unique_ptr<Listener> passive_;
  // The address the client last announced with PORT or EPRT; "D> connect" goes there.
  std::string port_host_;
  int port_number_ = 0;
};

// The first step that returns false ends the part. That is not always a failure: a scripted close,
// a hold and a served session's QUIT return false too. A false from "W:" leaves the connection
// open, so after_part() still reads what follows.
void Peer::Session::play(const Part& part) {
  limit_sends(control_.fd(), limit());
  for (std::size_t i = 0; i < part.steps.size(); ++i)
    if (!step(part.steps[i], part.bytes[i])) break;
  after_part();
}

void Peer::Session::after_part() {
  // Whatever the client still sends is not in the script.
  if (!control_.valid()) return;
  std::string extra, ending;
  // Ends when the client closes or sends nothing for the stall limit, so a client that keeps an
  // idle connection open delays the end of the part by that long.
  while (control_.read_line(extra, limit(), &ending)) {
    keep(extra, ending, true);
    bool first_quit = false;
    {
      std::lock_guard<std::mutex> lock(peer_.mutex_);
      // The flag belongs to the Peer, so one QUIT is answered here over its whole life, and a
      // second, on whichever connection, is an unexpected line. It is tested and set under one
      // lock so that two sessions cannot both be first. A QUIT read by a "C:" step does not set
      // it.
      first_quit = extra == "QUIT" && !peer_.quit_seen_;
      if (first_quit) peer_.quit_seen_ = true;
    }
    if (first_quit) {
      control_.send("221 Goodbye.\r\n");  // the client's goodbye, once
      continue;
    }
    if (answer_unscripted_feat(extra, "")) continue;
    error("unexpected line: " + extra);
  }
}

// Plays one script line and returns whether the part goes on. Trouble on the data connection is
// mostly recorded while still returning true, so that the control conversation can be played to
// its end; fail() is for cases where the control connection is no longer of use.
bool Peer::Session::step(const std::string& line, const std::string& bytes) {
  const std::string kind = line.substr(0, 2);
  if (kind == "S:" || kind == "R:" || kind == "B:" || kind == "B~" || kind == "B!") {
    // "S:" and "B~" arrive cut into pieces, to try the client's reassembly, while "R:" and "B:"
    // are handed over in a single call. "B!" goes through send_raw() instead.
    const bool sent = kind == "S:" || kind == "B~" ? send_in_pieces(control_, bytes)
                      : kind == "B!"              ? control_.send_raw(bytes)
                                                  : control_.send(bytes);
    if (!sent) {
      // The line is shortened because it may hold a body of up to 200 characters.
      error("not sent: " + line.substr(0, 80));
      return fail();
    }
    return true;
  }
  const std::string arg = line.size() > 3 ? line.substr(3) : std::string();
  if (kind == "C:") return expect_line(arg);
  if (kind == "C+") {
    // Pipelining: the line came in the same write as the one before it.
    if (!control_.buffered()) error("\"" + arg + "\" did not come with the line before it");
    return expect_line(arg);
  }
  if (kind == "Q:") return read_request(arg);
  if (kind == "M:") return read_message();
  if (kind == "I:") return stay_quiet(std::atoi(arg.c_str()));
  if (kind == "H:") {
    // Without a number the hold lasts for the stall limit. The result is false in either case,
    // since hold() closes the connection.
    hold(arg.empty() ? limit() : std::atoi(arg.c_str()));
    return false;
  }
  if (kind == "L:") return send_lines(arg);
  if (kind == "W:") return peer_.pause(std::atoi(arg.c_str()), control_.fd());
  if (line == "X: close" || line == "X: cut") {
    control_.close(line == "X: close");
    return false;
  }
  if (line.rfind("T: accept", 0) == 0 || line.rfind("T: refused ", 0) == 0) {
    const bool refused = line.rfind("T: refused ", 0) == 0;
    // Skips "T: refused " (11 characters) or "T: accept" (9). The second leaves the blank before
    // the name, so "T: accept expired" gives " expired", which the next line trims.
    std::string name = line.substr(refused ? 11 : 9);
    name.erase(0, name.find_first_not_of(' ') == std::string::npos ? name.size() : name.find_first_not_of(' '));
    return tls(name, refused);
  }
  if (line.rfind("D> connect", 0) == 0) {
    // "D> connect-from " is 16 characters long; what follows is the source address, for tests
    // where the data must come from another address than the control connection.
    const std::string from = line.rfind("D> connect-from ", 0) == 0 ? line.substr(16) : std::string();
    const int fd = connect_to(port_host_, port_number_, from);
    if (fd < 0) {
      error("data connection failed");
      return true;
    }
    limit_sends(fd, limit());
    data_ = Conn(fd);
    return true;
  }
  if (line == "P: epsv" || line.rfind("P: pasv ", 0) == 0) {
    // The listener must exist before the reply is sent: its port is part of the text, and the
    // client may connect as soon as it has read it. In the 227 form the port is split into two
    // bytes, so 5001 is written as 19,137, since 19 * 256 + 137 = 5001.
    passive_ = std::make_unique<Listener>(peer_.options_.ipv6);
    const std::string reply =
        line == "P: epsv" ? "229 Entering Extended Passive Mode (|||" + std::to_string(passive_->port()) + "|)"
                          : "227 Entering Passive Mode (" + line.substr(8) + "," +
                                std::to_string(passive_->port() >> 8) + "," +
                                std::to_string(passive_->port() & 0xff) + ")";
    if (!send_in_pieces(control_, reply + "\r\n")) error("reply not sent: " + reply);
    return true;
  }
  if (line == "D> accept") {
    // Without an earlier "P:" step there is no listener, and the step records the same error as
    // when the client does not come in time.
    const int fd = passive_ ? passive_->accept_one(limit()) : -1;
    if (fd < 0) {
      error("no passive data connection");
      return true;
    }
    limit_sends(fd, limit());
    data_ = Conn(fd);
    return true;
  }
  if (kind == "D+") return send_lines_on(data_, arg);
  if (kind == "D<") {
    const bool pattern = !arg.empty() && arg[0] == '@';
    // "D< @5000" sends 5000 bytes of the pattern; other lines send what the constructor decoded.
    // The text of the line cannot be used here, as the constructor cuts long lines to 80
    // characters.
    if (!data_.send(pattern ? payload_pattern(std::strtoul(arg.c_str() + 1, nullptr, 10)) : bytes))
      error("data not sent");
    return true;
  }
  if (line == "D: recv") {
    // Reading comes before the lock, so a slow transfer does not hold up other sessions or a test
    // calling an accessor. Several receives are joined end to end in data_.
    const std::string got = data_.read_all(limit());
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    peer_.data_ += got;
    return true;
  }
  if (line == "D: close" || line == "D: cut") {
    data_.close(line == "D: close");
    return true;
  }
  if (line == "Y: serve") return serve();
  if (line == "Y: http") return serve_http();
  if (line == "Y: smtp") return serve_smtp();
  if (line == "D: tls") {
    // The peer takes the TLS server's role on the data connection as well, whichever side opened
    // it.
    const CertFiles& cert = TestCa::get().server();
    if (!data_.start_tls_server(cert.cert, cert.key, limit())) {
      error("no TLS handshake: " + line);
      return fail();
    }
    return true;
  }
  error("bad script line: " + line);
  return fail();
}

// Returns false to end the part like a failure, but records no error. The flag is set before the
// reply, so a client that has read the 221 can count on quit_seen().
bool Peer::Session::goodbye() {
  {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    peer_.quit_seen_ = true;
  }
  reply("221 Goodbye.");
  control_.close();
  return false;
}

// Answers FTP commands in whatever order they come until QUIT, the only ending that is not an
// error. A command it does not know gets a 502 and an error but keeps the session going; a reply
// or transfer that cannot be completed ends it.
bool Peer::Session::serve() {
  std::string got, ending;
  while (control_.read_line(got, limit(), &ending)) {
    keep(got, ending, true);
    const std::size_t blank = got.find(' ');
    std::string verb = got.substr(0, blank);
    // Only the verb is folded to upper case: "retr Foo.txt" is served as RETR, and the name keeps
    // its case.
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string arg = blank == std::string::npos ? std::string() : got.substr(blank + 1);
    bool ok = true;
    if (verb == "QUIT") {
      return goodbye();
    } else if (verb == "TYPE") {
      ok = reply("200 Type set.");
    } else if (verb == "FEAT") {
      ok = reply("502 Command not implemented.");  // a server that offers no features
    } else if (verb == "CWD") {
      ok = reply("250 Directory changed.");
    } else if (verb == "MKD") {
      {
        std::lock_guard<std::mutex> lock(peer_.mutex_);
        peer_.made_.push_back(arg);
      }
      ok = reply("257 \"" + arg + "\" created.");
    } else if (verb == "PORT" || verb == "EPRT") {
      note_port(got);
      // Active mode replaces passive mode. If the old listener stayed, open_served_data() would
      // wait on it instead of connecting to the client.
      passive_.reset();
      ok = reply("200 Command okay.");
    } else if (verb == "EPSV" || verb == "PASV") {
      // The result is not needed: this step reports its own trouble and returns true.
      step(verb == "EPSV" ? "P: epsv" : "P: pasv 127,0,0,1", "");
    } else if (verb == "LIST") {
      std::string listing;
      {
        // The lock covers the whole walk, because a DELE in another session may erase from the
        // same list.
        std::lock_guard<std::mutex> lock(peer_.mutex_);
        for (const auto& [name, file] : peer_.files_)
          listing += "-rw-r--r--   1 ftp      ftp      " + std::to_string(file.bytes.size()) + " Jan 01  2020 " +
                     name + "\r\n";
      }
      // The order is that of an FTP transfer: 150, then the data connection, then the bytes. The
      // data connection is closed before the 226, since its end is what tells the client that the
      // listing is complete.
      ok = reply("150 Here comes the listing.") && open_served_data() && data_.send(listing);
      data_.close();
      ok = ok && reply("226 Listing sent.");
    } else if (verb == "RETR") {
      ok = serve_retrieve(arg);
    } else if (verb == "STOR") {
      ok = serve_store(arg);
    } else if (verb == "DELE") {
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(peer_.mutex_);
        auto& files = peer_.files_;
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == arg; });
        found = it != files.end();
        if (found) {
          files.erase(it);
          peer_.deleted_.push_back(arg);
        }
      }
      ok = reply(found ? "250 Deleted." : "550 No such file.");
    } else {
      error("Y: serve cannot answer: " + got);
      ok = reply("502 Not served.");
    }
    if (!ok) {
      error("Y: serve: connection lost at " + got);
      return fail();
    }
  }
  error("Y: serve: the client went without QUIT");
  return fail();
}

// The steps return true even when no connection was made, so data_.valid() decides. This relies on
// the callers closing data_ after each transfer; an old open one would pass for the new.
bool Peer::Session::open_served_data() {
  if (passive_) return step("D> accept", "") && data_.valid();
  return step("D> connect", "") && data_.valid();
}

bool Peer::Session::serve_retrieve(const std::string& name) {
  // The entry is copied under the lock, so that the delay and the sending run without it and a
  // DELE meanwhile does no harm.
  std::optional<SharedFile> file;
  {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    for (const auto& [n, f] : peer_.files_)
      if (n == name) file = f;
  }
  if (!file) return reply("550 No such file.");
  // The delay comes before the refusal, so a file declared with both is refused late. Only
  // finish() cuts this wait short.
  if (file->delay_ms > 0) peer_.pause(file->delay_ms);
  if (!file->refusal.empty()) return reply(file->refusal);
  const bool ok = reply("150 Opening data connection.") && open_served_data() && data_.send(file->bytes);
  data_.close();
  {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    // A transfer that broke off is recorded too, but a missing or refused file is not, as those
    // returned earlier.
    peer_.retrieved_.push_back(name);
  }
  return ok && reply("226 Transfer complete.");
}

bool Peer::Session::serve_store(const std::string& name) {
  if (!reply("150 Ok to send data.") || !open_served_data()) return false;
  std::string got = data_.read_all(limit());
  data_.close();
  {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    // Recorded before the 226, so a client told of success can rely on stored() having the file.
    // files_ is not touched: an uploaded file is neither listed nor served again.
    peer_.stored_.emplace_back(name, got);
  }
  return reply("226 Transfer complete.");
}

// Reads the next command and checks it. A wrong line ending is only noted and the part goes on,
// while a wrong line or none at all ends it.
bool Peer::Session::expect_line(const std::string& pattern) {
  std::string got, ending;
  for (;;) {
    if (!control_.read_line(got, limit(), &ending)) {
      error("expected \"" + pattern + "\", connection ended or stalled");
      return fail();
    }
    keep(got, ending, true);
    // A FEAT the script does not ask for meets a server of the old kind,
    // which offers no features.
    if (!answer_unscripted_feat(got, pattern)) break;
  }
  if (ending != "\r\n") error("line without CR LF: " + got);
  if (!matches(got, pattern)) {
    error("expected \"" + pattern + "\", got \"" + got + "\"");
    return fail();
  }
  // Any accepted line may be a PORT or EPRT, whose address a later "D> connect" needs.
  note_port(got);
  return true;
}

// Other lines, and announcements that cannot be parsed, leave the earlier address in place.
void Peer::Session::note_port(const std::string& got) {
  if (got.compare(0, 5, "EPRT ") == 0 && got.size() > 8) {
    // "EPRT |2|::1|port|" with its own delimiter.
    const char d = got[5];
    // Finds the second, third and fourth delimiters. In "EPRT |2|::1|5001|" they are at 7, 11 and
    // 16, which gives the host "::1" and the port 5001. Once one is missing, npos is carried
    // through to c.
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
      // The port comes as two bytes, high one first: 19,137 is 19 * 256 + 137 = 5001.
      port_number_ = v[4] * 256 + v[5];
    }
  }
}

// Serves the mail transactions of an SMTP session. EHLO and the greeting are not answered here, so
// the script has to play them before "Y: smtp".
bool Peer::Session::serve_smtp() {
  std::string got, ending;
  while (control_.read_line(got, limit(), &ending)) {
    keep(got, ending, true);
    // The verb ends at a blank or a colon; a line with neither, such as "DATA", is taken whole.
    std::string verb = got.substr(0, got.find_first_of(" :"));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool ok = true;
    if (verb == "QUIT") {
      return goodbye();
    } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
      ok = reply("250 OK");
    } else if (verb == "DATA") {
      // The 354 must go out first, as the client holds its text back until then. If the text is
      // cut off, read_message() has already recorded an error and closed the connection, and the
      // one below is added to it.
      ok = reply("354 go ahead") && read_message() && reply("250 OK queued");
    } else {
      error("Y: smtp cannot answer: " + got);
      ok = reply("502 Not served.");
    }
    if (!ok) {
      error("Y: smtp: connection lost at " + got);
      return fail();
    }
  }
  error("Y: smtp: the client went without QUIT");
  return fail();
}

// Answers requests on one connection until the client closes it. Only the head of a request is
// read, so the requests served here carry no body.
bool Peer::Session::serve_http() {
  for (;;) {
    // A client that closes between two requests ends the part.
    if (!control_.buffered() && control_.peek_line(limit()).empty()) {
      if (!control_.ended()) error("Y: http: no request within the stall limit");
      control_.close();
      return false;
    }
    std::string first;
    if (!read_request("", &first)) return false;
    // For "GET /pkg HTTP/1.1" the name runs from 4 to 8 and is "/pkg", so files for HTTP are
    // declared with the slash. With no blank at all, npos + 1 wraps to 0 and the whole line is the
    // name.
    const std::size_t from = first.find(' ') + 1, to = first.find(' ', from);
    const std::string name = first.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::optional<SharedFile> file;
    {
      std::lock_guard<std::mutex> lock(peer_.mutex_);
      for (const auto& [n, f] : peer_.files_)
        if (n == name) file = f;
      // Unlike in serve_retrieve(), a file with a refusal is recorded here too, and before the
      // answer is sent.
      if (file) peer_.retrieved_.push_back(name);
    }
    // Even an empty answer states its length, so the client knows where it ends and can send the
    // next request on the same connection.
    std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (file && file->refusal.empty())
      response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file->bytes.size()) + "\r\n\r\n" + file->bytes;
    else if (file)
      response = "HTTP/1.1 " + file->refusal + "\r\nContent-Length: 0\r\n\r\n";
    // Stops waiting when the client hangs up or the peer is told to finish; either way no answer
    // is sent.
    if (file && file->delay_ms > 0 && !peer_.pause(file->delay_ms, control_.fd())) return fail();
    if (!control_.send(response)) {
      error("Y: http: not sent: the answer to " + first);
      return fail();
    }
  }
}

// Reads up to and including the blank line that ends a request head. An empty pattern accepts any
// request. The line count bounds the loop against a client that never sends the blank line.
bool Peer::Session::read_request(const std::string& pattern, std::string* first_line) {
  std::string head, line, ending, first;
  for (int count = 0; count < 100000; ++count) {
    if (!control_.read_line(line, limit(), &ending)) {
      error("request head cut off after \"" + head.substr(0, 80) + "\"");
      return fail();
    }
    // Only the request line counts as a command; header fields go to raw_ alone.
    keep(line, ending, count == 0);
    head += line + ending;
    if (count == 0) first = line;
    if (line.empty()) break;
  }
  {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    // Stored before the pattern is checked, so a test can look at the request that did not fit.
    peer_.requests_.push_back(head);
  }
  if (!pattern.empty() && !matches(first, pattern)) {
    error("expected the request \"" + pattern + "\", got \"" + first + "\"");
    return fail();
  }
  if (first_line) *first_line = first;
  return true;
}

bool Peer::Session::read_message() {
  std::string message, line, ending;
  for (int count = 0; count < 1000000; ++count) {
    if (!control_.read_line(line, limit(), &ending)) {
      error("message text cut off");
      return fail();
    }
    keep(line, ending, false);
    // The closing dot goes to raw_ but not into the message. Other lines are stored as they came,
    // with their endings, and a doubled leading dot is not undone.
    if (line == ".") {
      std::lock_guard<std::mutex> lock(peer_.mutex_);
      peer_.messages_.push_back(message);
      return true;
    }
    message += line + ending;
  }
  error("message text without end");
  return fail();
}

// Returns true in every case: an early client is an error, but the script goes on. buffered() is
// asked first because bytes already taken from the socket would not show in poll().
bool Peer::Session::stay_quiet(int ms) {
  // Anything the client sent already, or sends now, is too early; a close
  // is for the next step to meet.
  if (!control_.buffered()) {
    pollfd p[2] = {{peer_.stop_fd_, POLLIN, 0}, {control_.fd(), POLLIN, 0}};
    ::poll(p, 2, ms);
    // No event on the connection means that the time passed in silence or finish() cut the wait
    // short.
    if (p[1].revents == 0) return true;
    char c;
    // A peek that returns 0 is the client's close, not early speech. MSG_PEEK leaves the data or
    // the close for the next step.
    if (::recv(control_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
  }
  // Left to be read: the next step takes it in its turn.
  error("the client spoke before its reply: " + control_.peek_line(100));
  return true;
}

void Peer::Session::hold(int ms) {
  // Quiet, but reading, until the client goes away.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string line, ending;
  while (control_.valid() && !peer_.stopping_ && Clock::now() < deadline) {
    // Reading in slices of 50 ms lets the loop notice stopping_ and the deadline soon, even when
    // the client sends nothing.
    if (control_.read_line(line, 50, &ending)) {
      keep(line, ending, true);
    } else if (control_.ended()) {
      break;
    }
  }
  control_.close();
}

bool Peer::Session::send_lines(const std::string& arg) { return send_lines_on(control_, arg); }

// The argument is a pause in ms, a count and a text: "10 3 250-{n}" sends "250-1", "250-2" and
// "250-3" with a pause of 10 ms after each. The result is true even if the client left, which the
// next step will notice.
bool Peer::Session::send_lines_on(Conn& conn, const std::string& arg) {
  char* end = nullptr;
  const long ms = std::strtol(arg.c_str(), &end, 10);
  const long count = std::strtol(end, &end, 10);
  // One blank separates the count from the text and is skipped; further blanks belong to the text.
  const std::string text = unescape(std::string(end + (*end == ' ' ? 1 : 0))) + "\r\n";
  const std::size_t counter = text.find("{n}");
  // An upper bound in time, so that a large count or a long pause cannot hold the peer for
  // minutes.
  const auto until = Clock::now() + std::chrono::seconds(30);
  std::string batch;
  for (long n = 1; n <= count && Clock::now() < until; ++n) {
    // Only the first {n} of a line is replaced; the 3 is its length.
    batch += counter == std::string::npos ? text : text.substr(0, counter) + std::to_string(n) + text.substr(counter + 3);
    // Whole blocks of lines when they come without a pause.
    if (ms == 0 && batch.size() < 64 * 1024 && n < count) continue;
    if (!conn.send(batch)) break;  // the client has gone
    batch.clear();
    if (ms > 0 && !peer_.pause(static_cast<int>(ms), conn.fd())) break;
  }
  return true;
}

bool Peer::Session::tls(const std::string& arg, bool refused) {
  const CertFiles* cert = certificate(arg);
  if (!cert) {
    error("bad certificate name: " + arg);
    return fail();
  }
  // "client-cert": the test CA's server certificate, and the client must
  // show one the test CA signed.
  const bool client = arg == "client-cert";
  // A CA file is passed only for "client-cert"; otherwise it is empty and no client certificate is
  // recorded.
  const bool shaken =
      control_.start_tls_server(cert->cert, cert->key, limit(), client ? TestCa::get().ca_file() : std::string());
  if (shaken && client) {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    peer_.client_names_.push_back(control_.client_certificate_name());
  }
  // Here a failed handshake is the wanted outcome and a completed one the error. The part ends
  // either way, as the connection is of no further use.
  if (refused) {
    if (shaken) error("the client took the certificate " + arg);
    control_.close();
    return false;
  }
  if (!shaken) {
    error("no TLS handshake");
    return fail();
  }
  return true;
}

Peer::Peer(std::string script, int stall_limit_ms, bool ipv6)
    : Peer(std::move(script), PeerOptions{.stall_limit_ms = stall_limit_ms, .ipv6 = ipv6}) {}

Peer::Peer(std::string script, PeerOptions options)
    : options_(options), listener_(options.ipv6), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // There is always a first part, so a script for one connection needs no "A: accept" line, and
  // parts_.back() is valid below.
  parts_.emplace_back();
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    // File lines belong to the Peer, not to a part, so they may stand anywhere in the script.
    if (declare_file(line)) continue;
    if (line.rfind("A: accept", 0) == 0) {
      // Later lines go to the new part. An "N:" line counts only before the first step of its
      // part; after one it becomes a step, which step() reports as a bad line.
      parts_.emplace_back();
    } else if (line.rfind("N: ", 0) == 0 && parts_.back().steps.empty()) {
      parts_.back().none_ms = std::atoi(line.c_str() + 3);
    } else {
      parts_.back().bytes.push_back(bytes_of(line));
      // A large payload is kept once, decoded; its line only names it.
      if (!parts_.back().bytes.back().empty() && line.size() > 200) line.resize(80);
      parts_.back().steps.push_back(line);
    }
  }
  // Started last, because the thread reads parts_ and files_ and the setup above fills them
  // without a lock.
  thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
  // The thread polls stop_fd_, so it must be joined before the descriptor is closed.
  finish();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string Peer::address() const {
  return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
}

// May be called again: the exchange lets only the first call write. The eventfd is never read
// back, so it stays readable and wakes each later poll as well. Scripted reads do not watch it, so
// joining can still take as long as their stall limits.
void Peer::finish() {
  if (!stopping_.exchange(true)) {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
}

// Returns true when the time passed undisturbed, false when finish() was called or the client
// closed its side. With a negative `conn_fd` only the first entry is polled.
bool Peer::pause(int ms, int conn_fd) {
  pollfd p[2] = {{stop_fd_, POLLIN, 0}, {conn_fd, POLLRDHUP, 0}};
  ::poll(p, conn_fd >= 0 ? 2 : 1, ms);
  return p[0].revents == 0 && (conn_fd < 0 || p[1].revents == 0);
}

void Peer::error(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(std::move(text));
}

// Waits for one connection and plays `part` on it in this thread. Returns false only when an
// expected connection did not come, and then run() gives up the remaining parts. For an "N:" part
// silence is success, and a connection is an error but not the end.
bool Peer::accept_into(Part& part, int index) {
  // A connection waiting already counts even when the peer is stopping.
  pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  const int wait = part.none_ms >= 0 ? part.none_ms : options_.stall_limit_ms;
  // If only the stop event woke the wait, a second look without waiting refreshes the listener's
  // state.
  if (::poll(p, 2, wait) > 0 && (p[0].revents & POLLIN) == 0) ::poll(p, 1, 0);
  const int fd = (p[0].revents & POLLIN) ? ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (part.none_ms >= 0) {
    if (fd >= 0) {
      error("a connection came, none was expected");
      ::close(fd);
    }
    return true;
  }
  if (fd < 0) {
    error(index == 0 ? "no connection" : "connection " + std::to_string(index + 1) + " never came");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
  }
  Session(*this, fd, index).play(part);
  return true;
}

// Runs after the script. With `again` set, further connections play that part one after the other;
// without it they are counted, reported and closed.
void Peer::watch_for_extra(const Part* again) {
  for (int index = static_cast<int>(parts_.size());; ++index) {
    // Until finish(); a connection already waiting then still counts.
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    // The stop event alone ends the loop, and only once no connection is waiting any more.
    if ((p[0].revents & POLLIN) == 0 && ::poll(p, 1, 0) <= 0) return;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    if (again) {
      Session(*this, fd, index).play(*again);
    } else {
      error("a connection beyond the script");
      ::close(fd);
    }
  }
}

// Takes "F: name content", "F~ ms name content" and "F! name refusal", and returns false for other
// lines, which are then steps. "F: a @5000" declares 5000 bytes of the pattern.
bool Peer::declare_file(const std::string& line) {
  const std::string kind = line.substr(0, 3);
  if (kind != "F: " && kind != "F~ " && kind != "F! ") return false;
  std::istringstream words(line.substr(3));
  int delay_ms = 0;
  if (kind == "F~ ") words >> delay_ms;
  std::string name;
  words >> name;
  std::string rest;
  std::getline(words, rest);
  // Only the blank after the name is removed, so the content itself may begin with blanks.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  // A name declared again gains what the new line says (a delay and a
  // refusal together).
  auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == name; });
  if (it == files_.end()) it = files_.insert(files_.end(), {name, SharedFile{}});
  SharedFile& file = it->second;
  // "F~" sets the content as well, even to nothing, while "F!" leaves content and delay alone.
  if (kind == "F~ ") file.delay_ms = delay_ms;
  if (kind == "F! ")
    file.refusal = rest;
  else
    file.bytes = !rest.empty() && rest[0] == '@' ? payload_pattern(std::strtoul(rest.c_str() + 1, nullptr, 10))
                                                 : unescape(rest);
  return true;
}

// Gives each accepted connection its own thread, with parts handed out in the order of arrival.
// none_ms is not looked at here, so "N:" parts belong to the run without `concurrent`.
void Peer::run_concurrent() {
  std::vector<std::thread> plays;
  for (std::size_t index = 0;; ++index) {
    // While parts are still to come, each within the stall limit; then
    // until finish(), for connections beyond the script.
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int wait = index < parts_.size() ? options_.stall_limit_ms : -1;
    const int ready = ::poll(p, 2, wait);
    // A connection waiting already counts even when the peer is stopping.
    if (ready > 0 && (p[0].revents & POLLIN) == 0) ::poll(p, 1, 0);
    if ((p[0].revents & POLLIN) == 0) {
      if (index < parts_.size()) error("connection " + std::to_string(index + 1) + " never came");
      break;
    }
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    // The pointer stays valid in the session's thread, since parts_ no longer changes once the
    // constructor has started this thread.
    const Part* part = index < parts_.size() ? &parts_[index] : options_.repeat ? &parts_.back() : nullptr;
    if (!part) {
      error("a connection beyond the script");
      ::close(fd);
      continue;
    }
    plays.emplace_back([this, fd, index, part] { Session(*this, fd, static_cast<int>(index)).play(*part); });
  }
  // Sessions use the Peer's members, so they must end before this thread does; through this,
  // finish() waits for them too.
  for (std::thread& play : plays) play.join();
}

void Peer::run() {
  if (options_.concurrent) {
    run_concurrent();
    return;
  }
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (!accept_into(parts_[i], static_cast<int>(i))) return;
  // An "N:" part at the end has no conversation to repeat, so connections after it are errors even
  // with `repeat`.
  const Part* again = options_.repeat && parts_.back().none_ms < 0 ? &parts_.back() : nullptr;
  watch_for_extra(again);
}

// This and the accessors below return copies made under the lock, so they may be called while the
// script is still playing; what they show is then only the state so far.
std::vector<std::string> Peer::errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}
std::vector<std::string> Peer::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}
std::vector<std::string> Peer::raw() {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}
std::vector<std::string> Peer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}
std::vector<std::string> Peer::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}
std::string Peer::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}
std::vector<std::string> Peer::client_certificates() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_names_;
}

bool Peer::quit_seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_seen_;
}
int Peer::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
std::vector<std::string> Peer::retrieved() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retrieved_;
}
std::vector<std::pair<std::string, std::string>> Peer::stored() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}
std::vector<std::string> Peer::deleted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}
std::vector<std::string> Peer::made() {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

}  // namespace brimlet::test

namespace brimlet::test {

// finish() comes first, since errors may be added until the thread has ended. ADD_FAILURE does not
// stop the test, so all recorded errors are shown together.
void expect_played(Peer& peer) {
  peer.finish();
  for (const std::string& e : peer.errors()) ADD_FAILURE() << "peer: " << e;
}

}  // namespace brimlet::test
