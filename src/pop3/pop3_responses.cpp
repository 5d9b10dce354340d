/*
 * Writes the command lines for the four per-message POP3 requests and decides whether what comes
 * back really answers them. A response is read in two steps: status() takes one line and has
 * judge_status() sort it, then for RETR and TOP the caller passes that same line to text(), which
 * hands the message on in chunks while an OctetCount keeps its tallies. For RETR, text() finally
 * compares those tallies with the size in the status line. The tallies are started afresh by each
 * text() call, so octets() describes the latest message only.
 */
#include "pop3/pop3_responses.h"

#include <algorithm>
#include <cstring>

#include "net/dialogue.h"
#include "pop3/message_receiver.h"
#include "pop3/pop3_wire.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// "+OK" or "-ERR" at the start of the line, alone or before a blank.
bool indicator(std::string_view line, std::string_view word) {
  if (line.size() < word.size() || !equals_ignore_case(line.substr(0, word.size()), word)) return false;
  return line.size() == word.size() || line[word.size()] == ' ';
}

}  // namespace

namespace {

const Pop3Command& command_of(const Pop3Request& r) {
  switch (r.kind) {
    case Pop3Request::Kind::size:
      return kPop3List;
    case Pop3Request::Kind::message:
      return kPop3Retr;
    case Pop3Request::Kind::headers:
      return kPop3Top;
    case Pop3Request::Kind::dele:
      break;
  }
  return kPop3Dele;
}

}  // namespace

std::string request_line(const Pop3Request& r) {
  std::string line = command_of(r).verb;
  line += " " + std::to_string(r.number);
  if (r.kind == Pop3Request::Kind::headers) line += " 0";  // the header lines alone
  return line;
}

const char* request_name(const Pop3Request& r) { return command_of(r).name; }

StatusFit judge_status(const Pop3Request& request, std::string_view line) {
  if (indicator(line, "-ERR")) return StatusFit::negative;
  if (!indicator(line, "+OK")) return StatusFit::out_of_step;
  if (request.kind == Pop3Request::Kind::size) {
    // The scan line names the message it answers for.
    std::optional<ListEntry> e = parse_list_reply(line);
    // A reply "+OK 7 120" to "LIST 6" is well formed but belongs to another message.
    if (!e || e->number != request.number) return StatusFit::out_of_step;
  }
  return StatusFit::positive;
}

std::int64_t announced_octets(std::string_view line) {
  if (!indicator(line, "+OK")) return -1;
  // The clamp matters for a bare "+OK": it has three characters, and substr(4) would throw.
  std::string_view rest = line.substr(std::min<std::size_t>(line.size(), 4));
  std::size_t digits = 0;
  std::int64_t value = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    // Leaves room for one more digit of up to 9, so value cannot overflow; a longer number counts
    // as no announcement.
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (rest[digits] - '0');
  }
  // The number must be followed by a blank and the word, so "+OK 120" and "+OK 3 messages" both
  // announce nothing.
  if (digits == 0 || digits >= rest.size() || rest[digits] != ' ') return -1;
  if (!starts_with_ignore_case(rest.substr(digits + 1), "octet")) return -1;
  return value;
}

void OctetCount::feed(std::string_view text) {
  // back() below needs at least one character.
  if (text.empty()) return;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    const char* lf = static_cast<const char*>(hit);
    // A CR LF pair may be split between two chunks; the CR is then remembered from the one before.
    const bool cr = lf > text.data() ? lf[-1] == '\r' : after_cr_;
    if (cr) ++crlf_;
    else ++bare_lf_;
    p = lf + 1;
  }
  received_ += static_cast<std::int64_t>(text.size());
  after_cr_ = text.back() == '\r';
  ends_with_lf_ = text.back() == '\n';
}

bool OctetCount::fits(std::int64_t announced) const {
  // For "a", CR LF, "b", LF: received_ is 5, with_crlf 6 and with_lf 4, and each is accepted. As
  // the text ends in LF, 3 is accepted too, the size of "a", LF, "b".
  const std::int64_t with_crlf = received_ + bare_lf_;  // every line end CR LF
  const std::int64_t with_lf = received_ - crlf_;       // every line end one byte
  for (std::int64_t count : {received_, with_crlf, with_lf}) {
    if (announced == count) return true;
  }
  // A last line without its line end, which the server added on the wire.
  return ends_with_lf_ && (announced == with_crlf - 2 || announced == with_lf - 1);
}

ResponseEnd Pop3ResponseReader::status(const Pop3Request& request, std::string& line, int limit_ms) {
  const Reply reply = Dialogue(connection_, ReplyRule::status_line).expect(ReplyLimits::each(limit_ms).unbounded());
  line = reply.first();
  if (reply.status == ReplyStatus::timed_out) return ResponseEnd::timed_out;
  if (!reply.whole()) return ResponseEnd::closed;
  switch (judge_status(request, line)) {
    case StatusFit::positive:
      return ResponseEnd::whole;
    case StatusFit::negative:
      return ResponseEnd::negative;
    case StatusFit::out_of_step:
      break;
  }
  return ResponseEnd::out_of_step;
}

ResponseEnd Pop3ResponseReader::text(const Pop3Request& request, std::string_view status, std::int64_t max_bytes,
                                     int step_ms, int total_ms,
                                     const std::function<void(std::string_view)>& on_text) {
  octets_ = OctetCount{};
  const Deadline whole(total_ms);
  MessageScan scan;
  while (!scan.complete) {
    // The whole response's limit, once it is nearer than a step's.
    const bool last = !whole.never() && whole.remaining_ms() <= step_ms;
    NetStatus s = read_message_chunk(connection_, scan, chunk_, last ? whole.remaining_ms() : step_ms);
    // With 12 seconds left of the whole and a step of 30, the wait is 12 and running out means
    // too_slow.
    if (s == NetStatus::timed_out) return last ? ResponseEnd::too_slow : ResponseEnd::timed_out;
    if (s != NetStatus::ok) return ResponseEnd::closed;
    // Checked before the chunk is counted or passed on, so on_text gets at most max_bytes; exactly
    // max_bytes is still accepted.
    if (max_bytes >= 0 && octets_.received() + static_cast<std::int64_t>(chunk_.size()) > max_bytes)
      return ResponseEnd::too_large;
    octets_.feed(chunk_);
    on_text(chunk_);
  }
  // Only RETR announces the message's own size; a TOP reply's number (where
  // a server gives one) is the whole message's, not the header's.
  if (request.kind == Pop3Request::Kind::message) {
    const std::int64_t announced = announced_octets(status);
    // By now on_text has had the whole text, so the caller must be able to undo it until whole is
    // returned.
    if (announced >= 0 && !octets_.fits(announced)) return ResponseEnd::out_of_step;
  }
  return ResponseEnd::whole;
}

bool Pop3ResponseReader::bytes_waiting() {
  if (connection_.buffered() > 0) return true;
  // A closed connection or a failed fill counts as nothing waiting.
  return connection_.is_open() && connection_.fill(0) == NetStatus::ok;
}

}  // namespace brimlet
