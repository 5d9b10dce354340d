// Replies of every rule of the dialogue engine, read over a socket pair
// from whatever the peer sent, against a model of the rule: where the
// reply ends, what its lines are, when it is over its bounds, and that not
// one byte after it is taken from the next reader.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/dialogue.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// Reads one reply from a preloaded socket and compares it with a second, simpler implementation of
// the reply rules that works on the whole input at once. The input chooses the rule and the
// optional bounds, and the rest of it plays the server. Status, lines, code and the unread
// remainder must all agree, the last three only when the model finds a whole reply.
struct Model {
  ReplyStatus status = ReplyStatus::closed;
  std::vector<std::string> lines;
  std::size_t used = 0;  // bytes up to the LF of the reply's last line
};

// Takes one line per turn, charges it to the byte budget and lets the rule decide whether it ends
// the reply and whether it is kept. Lines are gathered even when the outcome is closed or
// too_long, but used is set only for a whole reply.
Model model_reply(ReplyRule rule, std::string_view data, std::size_t max_lines, std::size_t max_bytes) {
  Model m;
  std::size_t pos = 0;
  std::size_t budget = max_bytes;
  std::size_t held = 0;
  std::string code;
  // These two rules drop their end line, so it may still arrive once max_lines lines are held.
  // With a limit of 2, two lines and then "." are whole.
  const bool end_uncounted = rule == ReplyRule::dot_body || rule == ReplyRule::header_block;
  for (bool first = true;; first = false) {
    if (held >= max_lines && !end_uncounted) {
      m.status = ReplyStatus::too_long;
      return m;
    }
    const std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      // An unfinished line is judged by its size: with 10 bytes of budget left, 11 without a line
      // feed are too long, while 10 mean the peer closed early.
      m.status = data.size() - pos > budget ? ReplyStatus::too_long : ReplyStatus::closed;
      return m;
    }
    // The line feed is charged too, so "abcd" and its line feed just fit a budget of 5.
    if (lf - pos + 1 > budget) {
      m.status = ReplyStatus::too_long;
      return m;
    }
    budget -= lf - pos + 1;
    std::string line = kept_line(data.substr(pos, lf - pos));
    pos = lf + 1;
    bool ends = false;
    bool content = true;
    switch (rule) {
      case ReplyRule::coded:
        if (first) {
          // "250-x" goes on, while "250 x", a bare "250" and anything shorter end the reply at
          // once.
          ends = line.size() < 4 || line[3] != '-';
          code = line.substr(0, 3);
        } else {
          // A reply that goes on had a first line of at least 4 characters, so code holds exactly
          // 3 here and a matching line has at least 3.
          ends = line.rfind(code, 0) == 0 && (line.size() == 3 || line[3] == ' ');
        }
        break;
      case ReplyRule::status_line:
        ends = true;
        break;
      case ReplyRule::dot_body:
        ends = line == ".";
        content = !ends;
        // Unstuffing comes after the end test, so ".." is kept as the line "." and does not end
        // the body.
        if (content && !line.empty() && line[0] == '.') line.erase(0, 1);
        break;
      case ReplyRule::dashed:
        // The first line without a leading dash ends the reply and is itself kept.
        ends = line.empty() || line[0] != '-';
        break;
      case ReplyRule::header_block:
        ends = line.empty();
        content = !ends;
        break;
    }
    if (content) {
      // Only the two rules with an uncounted end can fail here; the check at the top of the loop
      // has already stopped the others.
      if (++held > max_lines) {
        m.status = ReplyStatus::too_long;
        return m;
      }
      m.lines.push_back(line);
    }
    if (ends) {
      m.status = ReplyStatus::whole;
      m.used = pos;
      return m;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto rule = static_cast<ReplyRule>(in.ConsumeIntegralInRange<int>(0, 4));
  const bool bounded = in.ConsumeBool();
  const std::size_t max_lines = bounded ? in.ConsumeIntegralInRange<std::size_t>(0, 40) : SIZE_MAX;
  const std::size_t max_bytes = bounded ? in.ConsumeIntegralInRange<std::size_t>(0, 4096) : SIZE_MAX;
  const std::string server = in.ConsumeRemainingBytesAsString();

  int fds[2];
  preloaded_socket_pair(server, fds);
  Connection connection{UniqueFd(fds[0])};
  ReplyLimits limits = ReplyLimits::each(5000);
  limits.max_lines = max_lines;
  limits.max_bytes = max_bytes;
  const Reply reply = Dialogue(connection, ReplyRule::coded).expect(rule, limits);
  const Model want = model_reply(rule, server, max_lines, max_bytes);

  FUZZ_CHECK(reply.status == want.status, "the reply ends as its rule and its bounds say");
  if (want.status == ReplyStatus::whole) {
    FUZZ_CHECK(reply.lines == want.lines, "the reply's lines, unstuffed, without their end line");
    if (rule == ReplyRule::coded) {
      const std::string& first = want.lines.front();
      // "250-ok" has its first non-digit at index 3 and gives 250; "25x" has it at index 2 and
      // gives 0. If all are digits the search returns npos, which also passes as at least 3.
      const bool digits = first.size() >= 3 && first.find_first_not_of("0123456789") >= 3;
      FUZZ_CHECK(reply.code == (digits ? std::stoi(first.substr(0, 3)) : 0), "the code of the first line");
    }
    // Bytes read ahead into the connection's buffer count as unread, together with those still in
    // the socket.
    FUZZ_CHECK(unread_bytes(connection.buffered_view(), fds[0]) == server.substr(want.used), "nothing after the reply is consumed");
  }
  ::close(fds[1]);
  return 0;
}
