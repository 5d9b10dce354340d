#pragma once
// The scripted peer every protocol's tests speak to: a line server on
// 127.0.0.1 (or ::1), its port chosen by the OS, that plays a script. A
// case is what a test data file holds: the server's script, the client
// lines expected (its C: and Q: lines, and everything kept in received()),
// and the client's result, which the test checks.
//
// One step a line; the escapes \r \n \0 \\ stand for those bytes in
// every argument that carries bytes (escaped() writes them):
//   S: text      send the line "text" CR LF in small random pieces
//   R: text      send "text" CR LF whole
//   B: bytes     send the bytes as given, no line end added, whole
//   B~ bytes     the same in small random pieces
//   B! bytes     the bytes on the socket itself, past TLS (a record the
//                client must refuse)
//   C: text      the client's next line must be "text" ended by CR LF
//                ("text*" matches a prefix); a PORT or EPRT line also fixes
//                where "D> connect" goes. A "FEAT" the script does not
//                expect is answered "502 Command not implemented." (a
//                server that offers no features) and kept in received()
//   C+ text      the same, and the line must have come with the one before
//                it (pipelined: sent before any reply to that one)
//   Q: text      read a request head up to its empty line (kept whole in
//                requests()); its first line must be "text" ("*" as for
//                C:; "Q:" alone takes any)
//   M: message   read message text up to its "." line (kept in
//                messages() as on the wire, without the "." line)
//   I: ms        the client must send nothing for ms (it awaits a reply)
//   H: ms        hold: quiet, keeping what comes and judging none of it,
//                until the client closes (or ms pass; "H:" alone: the
//                stall limit); the connection's script ends here
//   L: ms n text send "text" CR LF n times, ms apart, until the client has
//                gone (a hostile server's endless reply); "{n}" in the
//                text becomes the line's number; 30 s at most
//   W: ms        pause; a client that closes meanwhile ends the
//                connection's script there
//   X: close     close the connection (with TLS's close_notify)
//   X: cut       close it without close_notify (a truncation)
//   T: accept    be the TLS server of the connection from here on, with
//                the test CA's server certificate; "T: accept expired",
//                "other-name", "unknown-ca" or "international" (for
//                xn--bcher-kva.example) with that one instead;
//                "T: accept client-cert" the server certificate, and the
//                client must show one the test CA signed (its name kept in
//                client_certificates()); "T: refused client-cert" when it
//                must fail for want of one
//   T: refused name   the same, but the client must refuse the handshake;
//                the connection's script ends here
//   P: epsv      open a passive data listener, send "229 ... (|||port|)"
//   P: pasv a,b,c,d   the same as "227 ... (a,b,c,d,p1,p2)"
//   D> connect   open the data connection to the PORT or EPRT address
//   D> connect-from 127.0.0.2   the same from another local address
//   D> accept    take the client's data connection on the passive listener
//   D< bytes     send data; "D< @N" sends N bytes of payload_pattern()
//   D+ ms n text the L: step on the data connection (an endless listing)
//   D: recv      read the data connection to its end (kept in data())
//   D: close     close the data connection; "D: cut" without close_notify
//   D: tls       be the TLS server of the data connection
//   N: ms        no client may connect (within ms, or until finish())
//   A: accept    the next connection: the steps after it play on that one
//   Y: serve     answer the client's FTP commands from the shared files
//                until it quits (TYPE, CWD, MKD, PORT, EPRT, EPSV, PASV,
//                LIST, RETR, STOR, DELE, QUIT; FEAT as a server offering
//                none): sessions running at once
//                take their files from there in whatever order they come
//   Y: http      answer every HTTP request head on this connection (kept in
//                requests()) from the shared files, its target the name,
//                until the client closes: "200 OK" with Content-Length and
//                the bytes; with F! "HTTP/1.1 <reply>" and no body; a name
//                not declared "404 Not Found"
//   Y: smtp      answer the client's SMTP transactions until it quits:
//                250 to MAIL, RCPT, RSET and NOOP, 354 to DATA and its text
//                kept in messages(), then 250; sessions carrying any number
//                of messages each
//
// The shared files, declared anywhere in the script (no step themselves):
//   F: name bytes     a file ("@N": N bytes of payload_pattern())
//   F~ ms name bytes  the same, its RETR answered only after ms
//   F! name reply     RETR of it answered with `reply` ("550 Denied.")
//   (a name declared again keeps what it had: "F~ 300 b x" and "F! b ..."
//   make a slow refusal)
//
// Connections are taken one after the other, each playing its part of the
// script (with `concurrent`, each as it comes, on its own thread, all at
// once); each must come, and one beyond the script is an error (with
// `repeat`, the last part plays again on every further connection, for
// clients that try again). After its part, a connection is read until the
// client closes (bounded): a first "QUIT" is answered "221 Goodbye."
// (quit_seen()), every other line is an error. Every wait is bounded by
// the stall limit, and finish() cuts the waits for connections short.
//
// Room to grow: a part of the script is played by one function on one
// connection, so several parts can later play at once (parallel sessions
// taking files from a shared queue), a part can answer several requests
// (keep-alive), and steps can go ahead of replies (pipelining) as they
// already may.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace brimlet::test {

// Deterministic bytes of any length (all 256 values occur).
std::string payload_pattern(std::size_t length);

// Bytes written for a script argument: the escapes it unescapes.
std::string escaped(std::string_view bytes);

// The step that sends `bytes` on the connection, whole or in small random
// pieces.
inline std::string send_step(std::string_view bytes, bool pieces = false) {
  return (pieces ? "B~ " : "B: ") + escaped(bytes) + "\n";
}

struct PeerOptions {
  int stall_limit_ms = 10000;  // every wait for the client
  bool ipv6 = false;           // listens on ::1
  bool repeat = false;         // the last part plays on every further connection
  bool concurrent = false;     // connections play their parts at once
};

class Peer {
 public:
  explicit Peer(std::string script, int stall_limit_ms = 10000, bool ipv6 = false);
  Peer(std::string script, PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  // "127.0.0.1:port" or "[::1]:port".
  [[nodiscard]] std::string address() const;
  // Stops waiting for connections still to come and waits for the script's
  // end; the results below are complete afterwards.
  void finish();

  // What went against the script.
  [[nodiscard]] std::vector<std::string> errors();
  // The client's lines without their line ends, over all connections: its
  // commands (C: lines, lines after a part or in a hold) and the first line
  // of each request head, not message text.
  [[nodiscard]] std::vector<std::string> received();
  // Every line read, its line end kept (CR LF, LF, or none at a close).
  [[nodiscard]] std::vector<std::string> raw();
  [[nodiscard]] std::vector<std::string> requests();  // Q: heads, CR LF kept
  [[nodiscard]] std::vector<std::string> messages();  // M: texts
  [[nodiscard]] std::string data();                   // D: recv bytes
  [[nodiscard]] bool quit_seen();
  [[nodiscard]] std::vector<std::string> client_certificates();
  [[nodiscard]] int connections();
  // What Y: serve did with the shared files: each RETR (and each request of
  // Y: http) by name (how often),
  // what STOR stored, what DELE deleted, what MKD made, in the order done.
  [[nodiscard]] std::vector<std::string> retrieved();
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> stored();
  [[nodiscard]] std::vector<std::string> deleted();
  [[nodiscard]] std::vector<std::string> made();

 private:
  struct Part;
  class Session;

  struct SharedFile {
    std::string bytes;
    int delay_ms = 0;
    std::string refusal;  // the reply to its RETR, when not served
  };

  void run();
  void run_concurrent();
  bool declare_file(const std::string& line);
  bool accept_into(Part& part, int index);
  void watch_for_extra(const Part* again);
  // False when the wait was cut short: the peer is stopping, or (when
  // `conn` is given) the client closed it.
  bool pause(int ms, int conn_fd = -1);
  void error(std::string text);

  std::vector<Part> parts_;
  PeerOptions options_;
  Listener listener_;
  int stop_fd_ = -1;  // an eventfd, set by finish()
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::vector<std::string> errors_, received_, raw_, requests_, messages_;
  std::string data_;
  bool quit_seen_ = false;
  std::vector<std::string> client_names_;
  int connections_ = 0;
  std::vector<std::pair<std::string, SharedFile>> files_;
  std::vector<std::string> retrieved_, deleted_, made_;
  std::vector<std::pair<std::string, std::string>> stored_;

  std::thread thread_;
};

}  // namespace brimlet::test

namespace brimlet::test {

// Waits for the peer's script to end and fails the test on each thing that
// went against it.
void expect_played(Peer& peer);

}  // namespace brimlet::test
