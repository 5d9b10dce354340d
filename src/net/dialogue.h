#pragma once
// The dialogue engine of the line protocols (FTP, SMTP, POP3, and HTTP's
// CONNECT): a command goes out as one line, and its reply comes back as
// lines that end by the protocol's rule, within the waits and bounds the
// caller gives. Sending and reading are separate steps, so a caller may send
// several commands and then read their replies in the order they were sent;
// the connection's buffer keeps whatever follows a reply for the next one.
//
// A protocol speaks its dialogue as a table of named states (DialogueStep):
// each sends one command, takes the replies it accepts, and goes on to its
// next state, or ends the dialogue with its failure code.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"

namespace brimlet {

// How the end of a reply is known.
enum class ReplyRule {
  // FTP and SMTP (RFC 959, RFC 5321): "ddd text" alone, or "ddd-text"
  // opening lines that end with the first one beginning with the same code
  // and a blank (or holding the code alone); the lines in between may hold
  // any text.
  coded,
  // POP3 (RFC 1939): one status line, "+OK ..." or "-ERR ...".
  status_line,
  // POP3's multi-line body after its status line: lines up to one that is
  // "." alone, which is no line of the body; a "." that begins any other
  // line is taken off (byte-stuffing).
  dot_body,
  // Lines up to the first one that does not begin with "-" (an FTP proxy's
  // own lines before its answer to USER).
  dashed,
  // HTTP header lines up to the empty line, which is no line of the block.
  header_block,
};

enum class ReplyStatus {
  whole,      // the reply ended by its rule
  not_sent,   // the command did not go out; nothing was read
  closed,     // the connection ended, or failed, first
  timed_out,  // a line did not come within its wait
  too_slow,   // the reply did not end within its overall limit
  too_long,   // beyond the reply's bounds; the rest of it stays unread, so
              // the connection is good for nothing more
};

// The waits (milliseconds, already scaled; < 0: none) and bounds of one
// exchange.
struct ReplyLimits {
  int send_ms = -1;   // the longest wait without progress while sending
  int first_ms = -1;  // the reply's first line
  int next_ms = -1;   // each further line
  int total_ms = -1;  // all of the reply
  std::size_t max_lines = Connection::kReplyLineLimit;  // lines in all, the last included
  std::size_t max_bytes = Connection::kReplyByteLimit;  // bytes in all, line ends included

  // One wait for sending and for every line.
  static ReplyLimits each(int ms) { return {ms, ms, ms}; }
  // No bound on lines or bytes: for bodies whose size the caller bounds
  // itself, and replies that were never bounded before.
  [[nodiscard]] ReplyLimits unbounded() const {
    ReplyLimits l = *this;
    l.max_lines = SIZE_MAX;
    l.max_bytes = SIZE_MAX;
    return l;
  }
};

struct Reply {
  ReplyStatus status = ReplyStatus::closed;
  // The three digits that begin a coded reply's first line; 0 for any
  // other reply.
  int code = 0;
  // Every line kept, without line ends; when the reply did not end, how far
  // it got (empty: not even one line).
  std::vector<std::string> lines;

  [[nodiscard]] bool whole() const { return status == ReplyStatus::whole; }
  // The first line (the one an SMTP or POP3 message shows), or "".
  [[nodiscard]] const std::string& first() const;
  // The last line (an FTP reply's closing line), or "".
  [[nodiscard]] const std::string& last() const;
  // True when the first line begins with one of `prefixes`, blank-separated
  // ("250 251", "2", "+"), letters compared in any case.
  [[nodiscard]] bool is(std::string_view prefixes) const;
};

// Each line of a reply, instead of keeping it in Reply::lines: for bodies
// that may be far larger than a reply.
using LineSink = std::function<void(std::string_view line)>;

// A view of one connection as a dialogue: cheap to make, holding nothing
// but the connection and the rule its replies follow.
class Dialogue {
 public:
  Dialogue(Connection& connection, ReplyRule rule) : connection_(connection), rule_(rule) {}

  // One command line with CR LF; a line holding CR, LF or NUL is never
  // sent (failed): it would turn into lines of someone else's choice.
  NetStatus send(std::string_view command, int limit_ms);
  // Several command lines in one write, their replies to be read in order
  // with expect(). Nothing is sent when any of them holds CR, LF or NUL.
  NetStatus send(std::span<const std::string> commands, int limit_ms);

  // The next reply by the dialogue's rule (or `rule`). With a sink, the
  // lines go to it and Reply::lines stays empty.
  Reply expect(const ReplyLimits& limits, const LineSink& sink = {}) { return expect(rule_, limits, sink); }
  Reply expect(ReplyRule rule, const ReplyLimits& limits, const LineSink& sink = {});

  // send() and then expect(); not_sent when the command did not go out.
  Reply exchange(std::string_view command, const ReplyLimits& limits);

  [[nodiscard]] Connection& connection() { return connection_; }

 private:
  Connection& connection_;
  ReplyRule rule_;
};

// One named state of a dialogue's table: the command it sends, the replies
// that let the dialogue go on, the state it goes on to, and the code it ends
// with otherwise. What a state sends and how its failure is told belong to
// the protocol; the table shows the dialogue's course at a glance.
template <class State>
struct DialogueStep {
  State state;
  const char* name;    // the command as messages name it ("USER")
  const char* accept;  // reply prefixes, as Reply::is takes them
  int failure;         // the code of a refusal, or of a reply that never came
  State next;
};

// Walks `table` from `start` until `done`: `speak(step)` does one state's
// work and returns 0 to go on to the step's next state, or the code the
// dialogue ends with.
template <class State, std::size_t N, class Speak>
int run_dialogue(const DialogueStep<State> (&table)[N], State start, State done, Speak&& speak) {
  for (State state = start; state != done;) {
    const DialogueStep<State>* step = nullptr;
    for (const auto& row : table) {
      if (row.state == state) step = &row;
    }
    if (step == nullptr) return -1;  // a state without a row: a table that is wrong
    if (int failed = speak(*step)) return failed;
    state = step->next;
  }
  return 0;
}

}  // namespace brimlet
