#pragma once
// Mail dialogues written as the scripted peer's steps, the records the SMTP
// and POP3 cases start from, and how such a case is played.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/command_record.h"
#include "harness/harness.h"
#include "harness/peer.h"
#include "harness/script_case.h"
#include "net/limits.h"

namespace brimlet::test {

// ---------------------------------------------------------------- records

// An EMAIL RETRIEVE record for the mailbox on `port`, its message file and
// mail file in `dir` (a `local` that is absolute or empty is kept).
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

// An EMAIL SEND record of a short message to the server on `port`, its
// message file in `dir`.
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

// ---------------------------------------------------------------- SMTP

// The greeting and EHLO of the loopback client; the server offers the
// extensions `offered` ("PIPELINING", "SIZE 1000" ...), none by default.
inline std::string smtp_hello(const std::string& greeting = "220 fake ready", bool pieces = false,
                              const std::vector<std::string>& offered = {}) {
  const std::string reply = pieces ? "S: " : "R: ";
  std::string s = reply + greeting + "\nC: EHLO [127.0.0.1]\n";
  if (offered.empty()) return s + reply + "250 fake\n";
  std::string lines = "250-fake\r\n";
  for (std::size_t i = 0; i < offered.size(); ++i)
    lines += (i + 1 == offered.size() ? "250 " : "250-") + offered[i] + "\r\n";
  return s + send_step(lines, pieces);
}

// The greeting, EHLO refused as unknown, and the designed HELO.
inline std::string smtp_helo(const std::string& greeting = "220 fake ready") {
  return "R: " + greeting + "\nC: EHLO [127.0.0.1]\nR: 502 unknown command\nC: HELO 127.000.000.001\nR: 250 OK\n";
}

// The envelope: the sender and each recipient, each taken.
inline std::string smtp_envelope(const std::vector<std::string>& recipients,
                                 const std::string& from = "jo@here.example", bool pieces = false) {
  const std::string reply = pieces ? "S: " : "R: ";
  std::string s = "C: MAIL FROM:<" + from + ">\n" + reply + "250 OK\n";
  for (const std::string& to : recipients) s += "C: RCPT TO:<" + to + ">\n" + reply + "250 OK\n";
  return s;
}

// DATA, the text (kept in messages()), its acceptance and the goodbye.
inline std::string smtp_text_and_quit(bool pieces = false) {
  const std::string reply = pieces ? "S: " : "R: ";
  return "C: DATA\n" + reply + "354 go ahead\nM:\n" + reply + "250 OK queued\nC: quit\n" + reply + "221 bye\n";
}

inline const std::string kSmtpQuit = "C: quit\nR: 221 bye\n";

// One message to a server that takes all of it.
inline std::string smtp_accepted(const std::vector<std::string>& recipients = {"bo@there.example"},
                                 bool pieces = false) {
  return smtp_hello("220 fake ready", pieces) + smtp_envelope(recipients, "jo@here.example", pieces) +
         smtp_text_and_quit(pieces);
}

// ---------------------------------------------------------------- POP3

// A mailbox as a POP3 server holds it: messages stored as the client should
// write them (CR LF lines, unstuffed), each with its unique id, and the
// script lines that serve them. Responses go whole, or in small pieces.
class Pop3Box {
 public:
  explicit Pop3Box(std::vector<std::string> messages, bool pieces = false, std::vector<int> uids = {})
      : messages_(std::move(messages)), uids_(std::move(uids)), pieces_(pieces) {
    for (std::size_t i = uids_.size(); i < messages_.size(); ++i) uids_.push_back(static_cast<int>(i) + 1);
  }

  // A line of a response.
  [[nodiscard]] std::string reply(const std::string& line) const { return (pieces_ ? "S: " : "R: ") + line + "\n"; }
  // Bytes of a response.
  [[nodiscard]] std::string bytes(const std::string& wire) const { return send_step(wire, pieces_); }

  // The greeting, USER and PASS.
  [[nodiscard]] std::string logon(const std::string& user = "me", const std::string& pass = "secret") const {
    return reply("+OK ready") + "C: user " + user + "\n" + reply("+OK user") + "C: pass " + pass + "\n" +
           reply("+OK logged on");
  }
  [[nodiscard]] std::string stat() const {
    std::size_t size = 0;
    for (const auto& m : messages_) size += m.size();
    return "C: stat\n" + reply("+OK " + std::to_string(messages_.size()) + " " + std::to_string(size));
  }
  // CAPA: requests may go ahead of their responses only where it says so.
  [[nodiscard]] std::string capa(bool pipelining) const {
    return "C: CAPA\n" + (pipelining ? bytes("+OK capabilities\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n")
                                     : reply("-ERR no CAPA"));
  }
  [[nodiscard]] std::string uidl() const {
    std::string listing = "+OK unique ids\r\n";
    for (std::size_t i = 0; i < messages_.size(); ++i)
      listing += std::to_string(i + 1) + " uid-" + std::to_string(uids_[i]) + "\r\n";
    return "C: UIDL\n" + bytes(listing + ".\r\n");
  }
  // LIST of every message: the scan listing.
  [[nodiscard]] std::string list() const {
    std::string listing = "+OK scan listing\r\n";
    for (int n = 1; n <= count(); ++n) listing += std::to_string(n) + " " + std::to_string(message(n).size()) + "\r\n";
    return "C: LIST\n" + bytes(listing + ".\r\n");
  }
  [[nodiscard]] std::string list(int n) const {
    return "C: LIST " + std::to_string(n) + "\n" +
           reply("+OK " + std::to_string(n) + " " + std::to_string(message(n).size()));
  }
  // The response to RETR (or TOP n 0) of message `n`, stuffed, each line
  // ended (by LF alone with `bare_lf`); "+OK <size> octets" unless `head`.
  [[nodiscard]] std::string response(int n, bool top = false, const std::string& head = "",
                                     bool bare_lf = false) const {
    std::string text = message(n);
    if (top) {
      const std::size_t end = text.find("\r\n\r\n");
      text = end == std::string::npos ? text : text.substr(0, end + 4);
    }
    std::string wire;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
      if (text[pos] == '.') wire.push_back('.');
      if (bare_lf && nl != std::string::npos && nl > pos && text[nl - 1] == '\r') {
        wire.append(text, pos, nl - 1 - pos);
        wire.push_back('\n');
      } else {
        wire.append(text, pos, end - pos);
      }
      pos = end;
    }
    // Every line of a response ends, the last one too.
    if (!text.empty() && text.back() != '\n') wire.append(bare_lf ? "\n" : "\r\n");
    return "+OK " + (head.empty() ? std::to_string(text.size()) + " octets" : head) + "\r\n" + wire + ".\r\n";
  }
  [[nodiscard]] std::string retr(int n) const {
    return "C: RETR " + std::to_string(n) + "\n" + bytes(response(n));
  }
  [[nodiscard]] std::string top(int n) const {
    return "C: TOP " + std::to_string(n) + " 0\n" + bytes(response(n, true));
  }
  [[nodiscard]] std::string dele(int n) const { return "C: dele " + std::to_string(n) + "\n" + reply("+OK marked"); }
  [[nodiscard]] std::string quit() const { return "C: quit\n" + reply("+OK bye"); }

  // The whole of a plain retrieval: logon, STAT, CAPA (not offering
  // PIPELINING), every message, QUIT.
  [[nodiscard]] std::string retrieved_all() const {
    std::string s = logon() + stat() + capa(false);
    for (int n = 1; n <= count(); ++n) s += retr(n);
    return s + quit();
  }

  [[nodiscard]] int count() const { return static_cast<int>(messages_.size()); }
  [[nodiscard]] const std::string& message(int n) const { return messages_.at(static_cast<std::size_t>(n - 1)); }

 private:
  std::vector<std::string> messages_;
  std::vector<int> uids_;
  bool pieces_;
};

// ---------------------------------------------------------------- cases

// Plays one case: the record made by `record_for` for the peer, set up,
// driven; then the code, the messages, that no password is shown, and the
// case's own check.
inline void play_mail_case(const ScriptCase& c,
                           const std::function<CommandRecord(int, const ScratchDir&)>& record_for) {
  ScratchDir dir;
  if (c.time_scale > 0) set_time_scale(c.time_scale);
  Peer peer(c.script);
  CommandRecord r = record_for(peer.port(), dir);
  if (c.setup) c.setup(r, dir);
  const int code = c.driver(r);
  set_time_scale(1.0);
  expect_played(peer);
  const std::string log = dir.exists("messages.txt") ? without_time_stamps(dir.read("messages.txt")) : "";
  EXPECT_EQ(code, c.code) << log;
  for (const auto& m : c.messages) EXPECT_NE(log.find(m), std::string::npos) << "missing: " << m << "\n" << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "password shown: " << log;
  if (c.check) c.check(dir, peer);
}

}  // namespace brimlet::test
