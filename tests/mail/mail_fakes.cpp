/*
 * Plays the server side of POP3 and SMTP over real sockets, with options that make it stall, cut
 * off, flood or refuse at chosen points. Each fake runs one background thread: accept_loop takes a
 * connection, hands it to session, and accepts the next only when that session returns. Sessions
 * read commands through next_line and record what they hear in members guarded by mutex_, which
 * the accessors copy out for the calling thread. stop() sets stopping_ and joins the thread; the
 * destructors call it too.
 */
#include "mail_fakes.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <chrono>
#include <functional>
#include <utility>

namespace brimlet::test {

namespace {

constexpr int kIdleLimitMs = 20000;  // a session that hears nothing ends

// MSG_PEEK leaves the byte in place for the next read_line. Only a recv of 0, an orderly close
// with nothing left unread, counts as closed; a recv error does not.
bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads one line within the idle limit, giving up early on stop or close.
bool next_line(Conn& conn, const bool& stopping, std::mutex& mutex, std::string& line,
               std::string* ending = nullptr) {
  // Waiting in 50 ms slices, 400 of them at most, lets a stop or a close be noticed long before
  // the idle limit.
  for (int waited = 0; waited < kIdleLimitMs; waited += 50) {
    if (conn.read_line(line, 50, ending)) return true;
    if (peer_closed(conn.fd())) return conn.read_line(line, 0, ending);
    // Taken only after the timed read, so stop() and the accessors are not blocked while this
    // thread waits for input.
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
  }
  return false;
}

void accept_loop(Listener& listener, const bool& stopping, std::mutex& mutex,
                 const std::function<void(Conn&)>& session) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
    int fd = listener.accept_one(50);
    if (fd < 0) continue;
    Conn conn(fd);
    session(conn);
  }
}

// A response that never ends: `head`, then lines made by `line_of(n)`,
// until the client goes away, the fake stops or 30 s pass.
void send_endless(Conn& conn, const std::string& head, int pause_ms, const std::function<std::string(long)>& line_of) {
  // With this limit a blocked send fails after five seconds, and the failed send ends the loop
  // below.
  timeval limit{5, 0};  // a client that stops reading cannot hold the fake for ever
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!conn.send(head)) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string batch;
  for (long n = 1; std::chrono::steady_clock::now() < end; ++n) {
    batch += line_of(n);
    // Without a pause, lines gather into batches of at least 64 KiB to flood the client quickly.
    // With a pause, each line is sent by itself.
    if (pause_ms == 0 && batch.size() < 64 * 1024) continue;
    if (!conn.send(batch)) return;
    batch.clear();
    if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
  }
}

}  // namespace

// ---------------------------------------------------------------- POP3

FakePop3::FakePop3(std::vector<std::string> messages, Options options) : options_(std::move(options)) {
  // The uid comes from a running counter and not from the position, so a message keeps its uid
  // when earlier ones are deleted and its number shifts. No lock is needed because the thread has
  // not started yet.
  for (auto& m : messages) messages_.push_back({std::move(m), "uid-" + std::to_string(++delivered_)});
  thread_ = std::thread([this] { run(); });
}

bool FakePop3::sent_ahead() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_ahead_;
}

// May be called while a session is open: the session counts the messages afresh for each command,
// so the new one shows up from the next command on.
void FakePop3::deliver(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back({message, "uid-" + std::to_string(++delivered_)});
}

FakePop3::~FakePop3() { stop(); }

void FakePop3::stop() {
  {
    // This scope must close before the join. The thread needs the same mutex to see the flag, so
    // joining with it held would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakePop3::commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> FakePop3::mailbox() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (auto& m : messages_) texts.push_back(m.text);
  return texts;
}

void FakePop3::run() {
  accept_loop(listener_, stopping_, mutex_, [this](Conn& c) { session(c); });
}

// Builds the full reply to RETR, or to TOP when `top` is set. `number` is 1-based and must already
// be checked against the mailbox. The caller must not hold mutex_, which is locked here to copy
// the text.
std::string FakePop3::response_of(int number, bool top) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = messages_[static_cast<std::size_t>(number - 1)].text;
  }
  if (top) {
    // TOP keeps the headers and the blank line after them, whatever line count the client asked
    // for. A text without an empty CR LF line is sent whole.
    std::size_t end = text.find("\r\n\r\n");
    text = end == std::string::npos ? text : text.substr(0, end + 4);
  }
  std::string wire;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // A line that starts with a dot gets a second one, so that a line "." in the text goes out as
    // ".." and is not taken for the end of the response.
    if (text[pos] == '.') wire.push_back('.');
    std::size_t stop = end;
    // Drops the CR before the LF: for "ab\r\n" at pos 0, nl is 3, so two characters are copied and
    // then a lone "\n". The status line and the closing dot line keep CR LF.
    if (options_.bare_lf && nl != std::string::npos && nl > pos && text[nl - 1] == '\r') {
      wire.append(text, pos, nl - 1 - pos);
      wire.push_back('\n');
    } else {
      wire.append(text, pos, stop - pos);
    }
    pos = end;
  }
  // Every line of a response ends CR LF, the last one too.
  if (!text.empty() && text.back() != '\n') wire.append(options_.bare_lf ? "\n" : "\r\n");
  // The size is that of the stored text after any TOP cut, before dots are doubled or endings
  // changed: "a\r\n.b" is announced as 5 octets.
  std::string head = options_.retr_reply.empty() ? std::to_string(text.size()) + " octets" : options_.retr_reply;
  return "+OK " + head + "\r\n" + wire + ".\r\n";
}

// Serves one client, one command per turn. DELE only collects numbers in `marked`, and the mailbox
// changes at QUIT, so a connection that drops earlier deletes nothing.
void FakePop3::session(Conn& conn) {
  if (options_.silent_greeting) {
    std::string line;
    next_line(conn, stopping_, mutex_, line);
    return;
  }
  conn.send(options_.greeting + "\r\n", options_.pieces);
  std::set<int> marked;
  int presented = 0;  // a response already sent ahead of its command
  std::string line;
  std::string ahead;  // a command read while a response was held back
  bool awaited = false;
  while (!ahead.empty() || next_line(conn, stopping_, mutex_, line)) {
    // The exchange empties `ahead`, so the held command runs once and the next turn reads from the
    // connection again.
    if (!ahead.empty()) line = std::exchange(ahead, std::string());
    std::size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
      // `count` stays a valid bound after the lock is released: deliver() only appends, and
      // removal happens only at QUIT on this thread.
      count = messages_.size();
    }
    std::string word = lower(line.substr(0, line.find(' ')));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    // Gives 0 for a missing or non-numeric argument, which in_range rejects. For "TOP 3 0" the
    // argument is "3 0" and n is 3.
    int n = std::atoi(arg.c_str());
    bool in_range = n >= 1 && static_cast<std::size_t>(n) <= count;
    std::string reply;
    // `word` is already lower case, so options_.endless must be too. A UIDL with an argument is
    // left to the branches below.
    if (!options_.endless.empty() && word == options_.endless && (word != "uidl" || arg.empty())) {
      const bool listing = word == "uidl" || word == "list" || word == "capa";
      send_endless(conn, listing ? "+OK here it comes\r\n" : "+OK message follows\r\n", options_.endless_pause_ms,
                   [&](long k) {
                     if (word == "uidl") return std::to_string(k) + " uid-" + std::to_string(k) + "\r\n";
                     if (word == "list") return std::to_string(k) + " 100\r\n";
                     if (word == "capa") return "X-CAPABILITY-" + std::to_string(k) + "\r\n";
                     return "X-Endless-" + std::to_string(k) + ": " + std::string(80, 'e') + "\r\n";
                   });
      return;
    }
    if (word == "user") {
      reply = "+OK user\r\n";
    } else if (word == "pass") {
      reply = options_.pass_reply + "\r\n";
    } else if (word == "stat") {
      std::size_t size = 0;
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& m : messages_) size += m.text.size();
      reply = options_.stat_reply.empty() ? "+OK " + std::to_string(count) + " " + std::to_string(size) + "\r\n"
                                          : options_.stat_reply + "\r\n";
    } else if (word == "capa") {
      reply = options_.pipelining ? "+OK capabilities\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n" : "-ERR no CAPA\r\n";
    } else if (word == "uidl" && arg.empty() && options_.uidl) {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = "+OK unique ids\r\n";
      // The custom listing goes out as it stands, so it must bring its own line endings; the
      // status line and final dot are still added around it.
      if (!options_.uidl_listing.empty()) {
        reply += options_.uidl_listing;
      } else {
        for (std::size_t i = 0; i < messages_.size(); ++i)
          reply += std::to_string(i + 1) + " " + messages_[i].uid + "\r\n";
      }
      reply += ".\r\n";
    } else if (word == "list" && arg.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = "+OK scan listing\r\n";
      for (std::size_t i = 0; i < messages_.size(); ++i)
        reply += std::to_string(i + 1) + " " + std::to_string(messages_[i].text.size()) + "\r\n";
      reply += ".\r\n";
    } else if (word == "list" && in_range) {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = "+OK " + std::to_string(n) + " " + std::to_string(messages_[static_cast<std::size_t>(n - 1)].text.size()) +
              "\r\n";
    } else if ((word == "retr" || word == "top") && options_.refuse_from > 0 && n >= options_.refuse_from) {
      reply = "-ERR no such message\r\n";
    } else if ((word == "retr" || word == "top") && in_range) {
      // This response already went out behind the previous one, so answering again would put the
      // client one response out of step.
      if (n == presented) continue;
      // Once per session, the first response is held back to see whether the client sends another
      // command without waiting. That command is kept in `ahead` and handled on the next turn, so
      // replies stay in order.
      if (options_.await_next_ms > 0 && !awaited) {
        awaited = true;
        if (conn.read_line(ahead, options_.await_next_ms)) {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_ahead_ = true;  // the command is taken up in its turn
        }
      }
      if (n == options_.silent_retr) continue;
      std::string wire = response_of(n, word == "top");
      // Both send the first half of the response. A cut ends the session at once, while a stall
      // keeps the connection open until the client sends a line or closes, the fake stops, or the
      // idle limit passes.
      if (n == options_.cut_message || n == options_.stall_message) {
        conn.send(wire.substr(0, wire.size() / 2), options_.pieces);
        if (n == options_.cut_message) return;
        next_line(conn, stopping_, mutex_, line);
        return;
      }
      // With three messages, RETR 1 sends responses 1 and 2 together and sets `presented` to 2.
      // The test against `count` ensures that message n + 1 exists.
      if (options_.eager && word == "retr" && static_cast<std::size_t>(n) < count) {
        wire += response_of(n + 1, false);
        presented = n + 1;
      }
      if (n == options_.extra_after) wire += options_.extra_response;
      conn.send(wire, options_.pieces);
      continue;
    } else if (word == "dele" && in_range) {
      marked.insert(n);
      reply = "+OK marked\r\n";
    } else if (word == "quit") {
      if (options_.quit_reply.empty()) return;  // closed before the reply
      std::lock_guard<std::mutex> lock(mutex_);
      // Only a positive reply commits the deletions. With 1 and 3 marked out of three, the old
      // number 2 remains, becomes number 1 and keeps its uid. The mailbox is updated before the
      // reply is sent, so a test that has seen the reply finds the new state.
      if (options_.quit_reply.front() == '+') {
        std::vector<Stored> kept;
        for (std::size_t i = 0; i < messages_.size(); ++i)
          if (!marked.count(static_cast<int>(i + 1))) kept.push_back(messages_[i]);
        messages_ = kept;
      }
      conn.send(options_.quit_reply + "\r\n", options_.pieces);
      return;
    } else {
      reply = "-ERR no such thing\r\n";
    }
    conn.send(reply, options_.pieces);
  }
}

// ---------------------------------------------------------------- SMTP

FakeSmtp::FakeSmtp(Replier reply, Options options)
    : listener_(options.ipv6), reply_(std::move(reply)), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

FakeSmtp::~FakeSmtp() { stop(); }

// The replier runs on the thread joined here, so it must not call stop() itself.
void FakeSmtp::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeSmtp::raw_lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}
std::vector<std::string> FakeSmtp::commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}
std::vector<std::string> FakeSmtp::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}
int FakeSmtp::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
bool FakeSmtp::spoke_early() {
  std::lock_guard<std::mutex> lock(mutex_);
  return spoke_early_;
}

void FakeSmtp::run() {
  accept_loop(listener_, stopping_, mutex_, [this](Conn& c) { session(c); });
}

// Serves one client, switching between command lines and message text through in_data. Counts in
// `seen` start again with each connection.
void FakeSmtp::session(Conn& conn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
  }
  // The greeting, line by line with a pause, noting a client that talks
  // before the last line.
  const std::string& g = options_.greeting;
  std::size_t pos = 0;
  while (pos < g.size()) {
    std::size_t end = g.find('\n', pos);
    end = end == std::string::npos ? g.size() : end + 1;
    // Only the last line of a multi-line greeting is delayed: with "220-a\r\n220 b\r\n" the first
    // line goes out at once and the pause falls before the second. A one-line greeting has no
    // pause.
    if (end >= g.size() && pos > 0 && options_.greeting_pause_ms > 0) {
      ::usleep(static_cast<useconds_t>(options_.greeting_pause_ms) * 1000);
      pollfd p{conn.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        spoke_early_ = true;
      }
    }
    conn.send(std::string_view(g).substr(pos, end - pos), options_.pieces);
    pos = end;
  }
  std::map<std::string, int> seen;
  bool in_data = false;
  std::string message;
  std::string line, ending;
  while (next_line(conn, stopping_, mutex_, line, &ending)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the line is interpreted, so raw_ holds message text and commands alike,
      // with the endings the client really used.
      raw_.push_back(line + ending);
    }
    if (in_data) {
      if (line == ".") {
        in_data = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Stored before the replier is asked, so a message counts as received even when the
          // reply rejects it.
          messages_.push_back(message);
        }
        message.clear();
        // Called without the mutex, so a replier may use the accessors. Its text is sent unchanged
        // and must carry its own CR LF; an empty string selects the default.
        std::string r = reply_ ? reply_(".", ++seen["."]) : "";
        conn.send(r.empty() ? "250 OK queued\r\n" : r, options_.pieces);
      } else {
        // Lines are kept as they came over the wire, with the client's endings and any doubled
        // leading dots.
        message += line + ending;
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    }
    // A colon ends the word as well as a space, and the upper-casing below lets "mail from:<a>"
    // count as MAIL.
    std::string word = line.substr(0, line.find_first_of(" :"));
    for (auto& c : word)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The replier gets this count, so it can, for example, accept the first RCPT and refuse the
    // second.
    int nth = ++seen[word];
    if (word == "MAIL" && options_.silent_after_mail) continue;
    std::string r = reply_ ? reply_(line, nth) : "";
    if (r.empty()) {
      if (word == "DATA")
        r = "354 go ahead\r\n";
      else if (word == "QUIT")
        r = "221 bye\r\n";
      else
        r = "250 OK\r\n";
    }
    conn.send(r, options_.pieces);
    // Message text follows only after a 354. If the replier refuses DATA, the next lines are still
    // read as commands.
    if (word == "DATA" && r.compare(0, 3, "354") == 0) in_data = true;
    if (word == "QUIT") return;
  }
}

}  // namespace brimlet::test
