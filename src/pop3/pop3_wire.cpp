/*
 * Turns reply text into range-checked numbers and hands out message numbers one by one. A reply to
 * one LIST command loses its "+OK " and then takes the same path as a listing line, where both
 * fields go through leading_number. A MessageSelection is built by whole or listed and drained by
 * calling next until it returns false; its position only moves forward, so one object serves one
 * pass.
 */
#include "pop3/pop3_wire.h"

#include <climits>

#include "support/text_utils.h"

namespace brimlet {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at the start of `text` as a number, at most `limit`; the count of
// digits read goes to `used` (0: none, or the number is too large).
std::int64_t leading_number(std::string_view text, std::int64_t limit, std::size_t& used) {
  std::int64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value is at most limit before the next multiplication; the
    // caller's limit must leave room for that step.
    if (value > limit) {
      used = 0;
      return 0;
    }
  }
  used = i;
  return value;
}

}  // namespace

std::optional<StatReply> parse_stat_reply(std::string_view reply) {
  StatReply out;
  if (reply.size() > 4) {
    // The count as it always was read (blanks and a sign skipped, digits
    // up to the first other character), but without a cap that would hide
    // a lie behind a number that merely looks large.
    std::string_view text = reply.substr(4);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t count = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      count = count * 10 + (text[i] - '0');
      // Stopping at the first excess digit also keeps a long run of digits from overflowing the
      // 64-bit count.
      if (count > INT_MAX) return std::nullopt;
    }
    // "-0" passes as 0, while "-5" is refused.
    if (negative && count > 0) return std::nullopt;
    out.count = count;
  }
  std::size_t first = reply.find(' ');
  std::size_t second = first == std::string_view::npos ? first : reply.find(' ', first + 1);
  if (second != std::string_view::npos) {
    long long size = decimal_value(reply.substr(second + 1));
    out.size = size < 0 ? 0 : size;
  }
  return out;
}

std::optional<ListEntry> parse_list_line(std::string_view line) {
  std::size_t used = 0;
  std::int64_t number = leading_number(line, INT_MAX, used);
  if (used == 0 || number < 1 || used >= line.size() || line[used] != ' ') return std::nullopt;
  std::string_view rest = line.substr(used + 1);
  std::size_t size_used = 0;
  // With this limit, value * 10 + 9 still fits in 64 bits.
  std::int64_t size = leading_number(rest, INT64_MAX / 10 - 10, size_used);
  if (size_used == 0) return std::nullopt;
  // "2 500 abc" gives size 500, but "2 500x" is refused.
  if (size_used < rest.size() && rest[size_used] != ' ') return std::nullopt;
  return ListEntry{static_cast<int>(number), size};
}

std::optional<ListEntry> parse_list_reply(std::string_view reply) {
  if (reply.substr(0, 4) != "+OK ") return std::nullopt;
  return parse_list_line(reply.substr(4));
}

bool pop3_capability(const std::vector<std::string>& lines, std::string_view keyword) {
  for (const auto& line : lines) {
    // Without a blank, find gives npos and the whole line is the word; "SASL PLAIN" matches "sasl"
    // but not "SAS".
    std::string_view word = std::string_view(line).substr(0, line.find(' '));
    if (equals_ignore_case(word, keyword)) return true;
  }
  return false;
}

bool names_whole_mailbox(std::string_view list) {
  std::string whole = trimmed(list);
  return whole.empty() || equals_ignore_case(whole, "all") || whole == "*";
}

MessageSelection MessageSelection::whole(int count) {
  MessageSelection s;
  s.whole_ = true;
  s.count_ = count < 0 ? 0 : count;
  return s;
}

MessageSelection MessageSelection::listed(std::vector<int> numbers, int count) {
  MessageSelection s;
  s.whole_ = false;
  s.count_ = count < 0 ? 0 : count;
  s.numbers_ = std::move(numbers);
  // The default of 1 suits whole; as an index it would skip the first listed number.
  s.next_ = 0;
  return s;
}

bool MessageSelection::next(int& number) {
  if (whole_) {
    if (next_ > count_) return false;
    // next_ is 64 bits wide, so it can step past a count of INT_MAX and end the loop.
    number = static_cast<int>(next_++);
    return true;
  }
  if (next_ >= static_cast<std::int64_t>(numbers_.size())) return false;
  number = numbers_[static_cast<std::size_t>(next_++)];
  return true;
}

std::int64_t MessageSelection::size() const {
  return whole_ ? count_ : static_cast<std::int64_t>(numbers_.size());
}

}  // namespace brimlet
