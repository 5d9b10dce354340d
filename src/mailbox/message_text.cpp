/*
 * Small text rules for mail files: reducing a mailbox to its address, finding the end of a
 * comment, date forms and CR LF to LF conversion. The functions keep no state of their own;
 * append_local_line() leaves a split CR LF to its caller, who carries the flag to the next chunk.
 */
#include "mailbox/message_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/text_utils.h"

namespace brimlet {

std::string trimmed_mailbox(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string& mail_address_of(std::string& text) {
  // The comment goes first, so a "<" inside it is not taken for the start of the address. An
  // unclosed "(" drops the rest of the text, while an unclosed "<" keeps what follows it.
  std::size_t open = text.find('(');
  if (open != std::string::npos) {
    std::size_t close = text.find(')', open + 1);
    std::string rest = close == std::string::npos ? std::string() : text.substr(close + 1);
    text = text.substr(0, open) + rest;
  }
  std::size_t lt = text.find('<');
  if (lt != std::string::npos) {
    std::size_t gt = text.find('>', lt + 1);
    text = gt == std::string::npos ? text.substr(lt + 1) : text.substr(lt + 1, gt - lt - 1);
  }
  text = trimmed_mailbox(text);
  return text;
}

std::size_t comment_end(std::string_view text, std::size_t open) {
  // In "(a(b)c)x" with `open` at 0 the depth goes 1, 2, 1 and reaches 0 at index 6, so the result
  // is 7, the position of "x".
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

std::string& mail_date_text(std::string& date) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view d = date;
  int month = decimal_int(d.substr(0, 2));
  // A text too short to hold the day or the year gives 00 for it.
  int day = d.size() >= 5 ? decimal_int(d.substr(3, 2)) : 0;
  int year = d.size() >= 8 ? decimal_int(d.substr(6, 2)) : 0;
  // Keeps the index into kMonths in range; a bad month becomes Jan.
  if (month < 1 || month > 12) month = 1;
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%s-%02d", day % 100, kMonths[month - 1], year % 100);
  date = text;
  return date;
}

void mail_now_text(std::string& date, std::string& time) {
  // One clock reading serves both texts, so they cannot fall on different sides of midnight.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
  date = text;
  mail_date_text(date);
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  time = text;
}

std::size_t append_local_line(std::string& out, std::string_view text, bool& cr_pending, bool& line_ended) {
  const std::size_t n = text.size();
  const void* found = n ? std::memchr(text.data(), '\n', n) : nullptr;
  if (!found) {
    line_ended = false;
    std::size_t end = n;
    if (n > 0 && text[n - 1] == '\r') {
      // The flag is set here but never cleared: the caller must settle an earlier CR before
      // calling again.
      cr_pending = true;
      --end;
    }
    out.append(text.data(), end);
    return n;
  }
  auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  // "ab\r\ncd" has its LF at 3, so "ab" and an LF are appended and 4 is returned; "cd" is left for
  // the next call.
  out.append(text.data(), nl > 0 && text[nl - 1] == '\r' ? nl - 1 : nl);
  out.push_back('\n');
  line_ended = true;
  return nl + 1;
}

}  // namespace brimlet
