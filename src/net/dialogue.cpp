#include "net/dialogue.h"

#include <cctype>

#include "platform/deadline.h"

namespace brimlet {

namespace {

bool begins_with(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

int code_of(std::string_view line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Where one reply stands by its rule, a line at a time.
class EndRule {
 public:
  explicit EndRule(ReplyRule rule) : rule_(rule) {}

  // Takes the next line (shortened in place where the rule unstuffs it);
  // true when it ends the reply. `content` is false for a line that only
  // marks the end ("." of a POP3 body, the empty line of a header block).
  bool take(std::string& line, bool& content) {
    content = true;
    const bool first = lines_++ == 0;
    switch (rule_) {
      case ReplyRule::coded:
        if (first) {
          if (line.size() < 4 || line[3] != '-') return true;
          code_ = line.substr(0, 3);
          return false;
        }
        return line.compare(0, 3, code_) == 0 && (line.size() == 3 || line[3] == ' ');
      case ReplyRule::status_line:
        return true;
      case ReplyRule::dot_body:
        if (line == ".") {
          content = false;
          return true;
        }
        if (!line.empty() && line.front() == '.') line.erase(0, 1);
        return false;
      case ReplyRule::dashed:
        return line.empty() || line.front() != '-';
      case ReplyRule::header_block:
        content = !line.empty();
        return line.empty();
    }
    return true;
  }

  // True when the line after the bound is read even so: a POP3 body of as
  // many lines as it may hold still has its end line to come.
  [[nodiscard]] bool end_line_uncounted() const { return rule_ == ReplyRule::dot_body || rule_ == ReplyRule::header_block; }

 private:
  ReplyRule rule_;
  std::string code_;
  std::size_t lines_ = 0;
};

}  // namespace

const std::string& Reply::first() const {
  static const std::string none;
  return lines.empty() ? none : lines.front();
}

const std::string& Reply::last() const {
  static const std::string none;
  return lines.empty() ? none : lines.back();
}

bool Reply::is(std::string_view prefixes) const {
  const std::string& line = first();
  while (!prefixes.empty()) {
    const std::size_t blank = prefixes.find(' ');
    const std::string_view prefix = prefixes.substr(0, blank);
    if (!prefix.empty() && begins_with(line, prefix)) return true;
    if (blank == std::string_view::npos) break;
    prefixes.remove_prefix(blank + 1);
  }
  return false;
}

NetStatus Dialogue::send(std::string_view command, int limit_ms) { return connection_.send_command(command, limit_ms); }

NetStatus Dialogue::send(std::span<const std::string> commands, int limit_ms) {
  std::string batch;
  for (const std::string& command : commands) {
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return NetStatus::failed;
    batch.append(command).append("\r\n");
  }
  if (batch.empty()) return NetStatus::ok;
  return connection_.write_all(batch, limit_ms);
}

Reply Dialogue::expect(ReplyRule rule, const ReplyLimits& limits, const LineSink& sink) {
  Reply reply;
  EndRule end(rule);
  const Deadline total(limits.total_ms);
  std::size_t budget = limits.max_bytes;
  std::size_t held = 0;  // lines that count against max_lines
  std::string line;
  for (bool first = true;; first = false) {
    // Where the end line counts too, a reply at its bound that has not
    // ended is over it whatever comes next.
    if (held >= limits.max_lines && !end.end_line_uncounted()) {
      reply.status = ReplyStatus::too_long;
      return reply;
    }
    // The wait for each line, cut to what the whole reply has left.
    const int each = first ? limits.first_ms : limits.next_ms;
    const int left = total.remaining_ms();
    const bool by_total = left >= 0 && (each < 0 || left <= each);
    const LineResult got = connection_.read_line(line, by_total ? left : each, Connection::kLineKeep, budget);
    switch (got) {
      case LineResult::line:
        break;
      case LineResult::timed_out:
        reply.status = by_total ? ReplyStatus::too_slow : ReplyStatus::timed_out;
        return reply;
      case LineResult::too_long:
        reply.status = ReplyStatus::too_long;
        return reply;
      case LineResult::closed:
        reply.status = ReplyStatus::closed;
        return reply;
    }
    bool content = true;
    const bool ends = end.take(line, content);
    if (content) {
      if (++held > limits.max_lines) {
        reply.status = ReplyStatus::too_long;
        return reply;
      }
      if (first && rule == ReplyRule::coded) reply.code = code_of(line);
      if (sink)
        sink(line);
      else
        reply.lines.push_back(line);
    }
    if (ends) {
      reply.status = ReplyStatus::whole;
      return reply;
    }
  }
}

Reply Dialogue::exchange(std::string_view command, const ReplyLimits& limits) {
  if (send(command, limits.send_ms) != NetStatus::ok) {
    Reply reply;
    reply.status = ReplyStatus::not_sent;
    return reply;
  }
  return expect(limits);
}

}  // namespace brimlet
