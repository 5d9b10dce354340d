#pragma once
// The responses of a retrieval, matched request by request. Requests go
// out ahead of their responses where the server allows, so a response that
// does not fit its request (an extra one, a missing one, a malformed one)
// would shift every later one onto the wrong message. Each is judged by
// what can be checked: the status line's form, the octets a RETR reply
// announced against what arrived, and bytes already waiting when no
// response is due. A response that fails is out of step: nothing after it
// can be trusted.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/connection.h"

namespace brimlet {

struct Pop3Request {
  enum class Kind { size, message, headers, dele };
  Kind kind;
  int number;
};

// The request's command line (without its line end): "LIST n", "RETR n",
// "TOP n 0", "dele n".
std::string request_line(const Pop3Request& request);
// The command's name for messages: "LIST", "RETR", "TOP", "DELE".
const char* request_name(const Pop3Request& request);

enum class StatusFit { positive, negative, out_of_step };

// A status line is "+OK" or "-ERR", alone or followed by a blank; a
// positive reply to "LIST n" names n and a size. Anything else does not
// answer the request.
StatusFit judge_status(const Pop3Request& request, std::string_view line);

// The size a RETR reply announces in RFC 1939's form, "+OK 120 octets" (any
// text may follow the word): -1 when it announces none.
std::int64_t announced_octets(std::string_view line);

// The octets of a message as they arrive (unstuffed), counted the ways a
// server may count them: as received, with every line end CR LF (RFC
// 1939), and with every line end one byte (the server's own files).
class OctetCount {
 public:
  void feed(std::string_view text);
  // True when `announced` is one of the counts, allowing for the line end
  // a server adds to a message whose last line had none.
  [[nodiscard]] bool fits(std::int64_t announced) const;
  [[nodiscard]] std::int64_t received() const { return received_; }

 private:
  std::int64_t received_ = 0;
  std::int64_t bare_lf_ = 0;   // LFs without a CR before them
  std::int64_t crlf_ = 0;      // CR LF pairs
  bool after_cr_ = false;
  bool ends_with_lf_ = false;
};

enum class ResponseEnd {
  whole,        // the status line fits; a message's text ended with its end line, as announced
  negative,     // "-ERR": refused, the stream still in step
  out_of_step,  // the response does not fit its request
  too_large,    // the message passed its size limit before its end
  timed_out,    // the server fell silent
  too_slow,     // the response did not end within its limit
  closed,       // the connection ended first
};

class Pop3ResponseReader {
 public:
  explicit Pop3ResponseReader(Connection& connection) : connection_(connection) {}

  // The status line of the response to `request`, within `limit_ms`: whole
  // (positive), negative, out_of_step (`line` holds what came), timed_out
  // or closed.
  ResponseEnd status(const Pop3Request& request, std::string& line, int limit_ms);

  // The text of a message after its positive status line `status`, to
  // `on_text` a chunk at a time (unstuffed): at most `max_bytes` (< 0: no
  // limit), each receive within `step_ms`, all of it within `total_ms` (<
  // 0: no limit; else too_slow). A RETR text that is not what its
  // status line announced is out_of_step (see octets()).
  ResponseEnd text(const Pop3Request& request, std::string_view status, std::int64_t max_bytes, int step_ms,
                   int total_ms, const std::function<void(std::string_view)>& on_text);
  [[nodiscard]] const OctetCount& octets() const { return octets_; }

  // True when bytes are waiting while no response is due: the server sent
  // more than was asked for.
  bool bytes_waiting();

 private:
  Connection& connection_;
  OctetCount octets_;
  std::string chunk_;
};

}  // namespace brimlet
