#pragma once
// Scripted mail servers for the tests: one thread each on a loopback port,
// every wait bounded, replies optionally sent in small random pieces.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/command_record.h"
#include "harness/harness.h"

namespace brimlet::test {

// A POP3 mailbox. Messages are stored as the client should write them
// (CR LF lines, unstuffed); the server stuffs them on the wire.
class FakePop3 {
 public:
  struct Options {
    std::string greeting = "+OK ready";
    std::string pass_reply = "+OK logged on";
    bool pieces = false;
    int cut_message = 0;      // RETR of this number closes mid-message
    int stall_message = 0;    // RETR of this number stops mid-message
    int silent_retr = 0;      // RETR of this number is never answered
    bool silent_greeting = false;
    bool eager = false;       // sends RETR n+1's response right after RETR n's
    std::string retr_reply;   // the "+OK" line's text after "+OK " (default "<n> octets")
    std::string stat_reply;   // the whole reply to STAT (default the true count and size)
    bool pipelining = false;  // CAPA names PIPELINING (CAPA is refused otherwise)
    bool uidl = true;         // UIDL is answered
    std::string uidl_listing;  // the UIDL listing's lines in place of the true one
    int refuse_from = 0;      // RETR and TOP of this number and above are refused
    std::string quit_reply = "+OK bye";  // empty: the connection closes instead
    bool bare_lf = false;     // message lines end with LF alone on the wire
    // The first RETR's response waits (up to this long) for the next
    // command: a client that sends requests ahead shows it (sent_ahead()).
    int await_next_ms = 0;
    // "uidl", "list", "capa", "top" or "retr": that response never ends,
    // its lines coming every `endless_pause_ms` (0: as fast as they are
    // taken) until the client goes (or 30 s pass).
    std::string endless;
    int endless_pause_ms = 0;
    // After the response to RETR of this number, `extra_response` too,
    // unasked.
    int extra_after = 0;
    std::string extra_response = "+OK 10 octets\r\nForged: yes\r\n\r\nforged\r\n.\r\n";
  };

  FakePop3(std::vector<std::string> messages, Options options);
  FakePop3(std::vector<std::string> messages) : FakePop3(std::move(messages), Options{}) {}
  ~FakePop3();
  FakePop3(const FakePop3&) = delete;
  FakePop3& operator=(const FakePop3&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  // Every command line received, in order, over all sessions.
  std::vector<std::string> commands();
  // The messages still in the mailbox (deletions apply at "quit").
  std::vector<std::string> mailbox();
  // New mail, with a unique id no message had before.
  void deliver(const std::string& message);
  // A command came while the response before it was still held back.
  bool sent_ahead();
  void stop();

 private:
  void run();
  void session(Conn& conn);
  std::string response_of(int number, bool top);

  struct Stored {
    std::string text;
    std::string uid;
  };

  Listener listener_;
  Options options_;
  std::mutex mutex_;
  std::vector<Stored> messages_;
  int delivered_ = 0;
  bool sent_ahead_ = false;
  std::vector<std::string> commands_;
  bool stopping_ = false;
  std::thread thread_;
};

// An EMAIL RETRIEVE record for the fake mailbox on `port`, its message file
// and mail file in `dir` (a `local` that is absolute or empty is kept).
inline CommandRecord retrieve_record(int port, const ScratchDir& dir, const std::string& local = "mail.txt") {
  CommandRecord r{};
  r.host.set("127.0.0.1");
  r.port = port;
  r.operation = Operation::email_retrieve;
  r.userid.set("me");
  r.password.set("secret");
  r.message_file.set(dir.file("messages.txt"));
  r.local_file.set(local.empty() || local[0] == '/' ? local : dir.file(local));
  return r;
}

// An EMAIL SEND record of a short message to the fake server on `port`,
// its message file in `dir`.
inline CommandRecord send_record(int port, const ScratchDir& dir) {
  CommandRecord r{};
  r.host.set("127.0.0.1");
  r.port = port;
  r.operation = Operation::email_send;
  r.message_file.set(dir.file("messages.txt"));
  r.mail_from.set("jo@here.example");
  r.mail_to.set("bo@there.example");
  r.subject.set("Greetings");
  r.note_text.set("Hello there.");
  return r;
}

// Mailbox options set in one expression: opts([](auto& o) { o.pieces = true; }).
template <class F>
FakePop3::Options opts(F set) {
  FakePop3::Options o;
  set(o);
  return o;
}

// An SMTP server. `reply` chooses the reply to each command line (given
// without its line end, with how often that command word came); an empty
// text gives the default "250 OK" ("354 ..." for DATA, "221 ..." for quit).
class FakeSmtp {
 public:
  using Replier = std::function<std::string(const std::string& line, int nth)>;
  struct Options {
    std::string greeting = "220 fake ready\r\n";
    bool pieces = false;
    bool silent_after_mail = false;  // never answers MAIL FROM
    int greeting_pause_ms = 0;        // between greeting lines
    bool ipv6 = false;                // listens on ::1
  };

  FakeSmtp(Replier reply, Options options);
  explicit FakeSmtp(Replier reply = nullptr) : FakeSmtp(std::move(reply), Options{}) {}
  ~FakeSmtp();
  FakeSmtp(const FakeSmtp&) = delete;
  FakeSmtp& operator=(const FakeSmtp&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  // Raw lines as received (with their line ends), over all sessions.
  std::vector<std::string> raw_lines();
  // The command lines without line ends, DATA text excluded.
  std::vector<std::string> commands();
  // The DATA text of each message, exactly as on the wire before "." CR LF.
  std::vector<std::string> messages();
  int connections();
  // True when a command arrived before the greeting was complete.
  bool spoke_early();
  void stop();

 private:
  void run();
  void session(Conn& conn);

  Listener listener_;
  Replier reply_;
  Options options_;
  std::mutex mutex_;
  std::vector<std::string> raw_;
  std::vector<std::string> commands_;
  std::vector<std::string> messages_;
  int connections_ = 0;
  bool spoke_early_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brimlet::test
