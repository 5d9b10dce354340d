/*
 * Rewrites mail text between the forms used by servers, headers, command records and local files.
 * Nothing is kept between calls: append_local_line reports its progress through flags that its
 * caller holds. The functions returning a string reference change their argument and hand the same
 * object back. Number lists are checked by message_numbers_valid before they are expanded, and
 * mail_now_text builds its date through mail_date_text.
 */
#include "mail/mail_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/text_utils.h"

namespace brimlet {

namespace {
void trim_blanks_and_line_ends(std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  // Text of blanks alone must leave here, since substr with a start of npos would throw.
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  std::size_t last = text.find_last_not_of(blanks);
  text = text.substr(first, last - first + 1);
}
}  // namespace

// The comment goes first, so a "<" inside it is not taken for the address. "Ann (x<y) <a@b>"
// becomes "Ann  <a@b>" and then "a@b". An unclosed "(" drops the rest of the text.
std::string& mail_address_of(std::string& text) {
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
  trim_blanks_and_line_ends(text);
  return text;
}

// `open` must be the index of the "(", which raises the depth to 1. For "(a(b)c)d" from 0 the
// depth goes 1, 2, 1, 0 and the result is 7, the index of "d".
std::size_t comment_end(std::string_view text, std::size_t open) {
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

std::vector<std::string> folded_to_header(const std::vector<std::string>& recipients) {
  std::vector<std::string> lines;
  if (recipients.empty()) return lines;
  std::string current = "To: " + recipients.front();
  for (std::size_t i = 1; i < recipients.size(); ++i) {
    const std::string& r = recipients[i];
    // The 2 counts the comma and blank: a 40-character line still takes a 30-character recipient,
    // but a 31-character one starts a new line.
    if (current.size() + r.size() + 2 <= 72) {
      current += ", " + r;
    } else {
      lines.push_back(current + ",");
      // A header line that starts with blanks continues the one before it.
      current = "        " + r;
    }
  }
  lines.push_back(current);
  return lines;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool has_control_but_tab(std::string_view text) {
  for (char ch : text) {
    // Plain char may be signed; without the cast, bytes from 128 up would be negative and pass for
    // control characters.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

namespace {
bool names_every_message(const std::string& whole) {
  return whole.empty() || equals_ignore_case(whole, "all") || whole == "*";
}
}  // namespace

bool message_numbers_valid(std::string_view list) {
  const std::string whole = trimmed(list);
  if (names_every_message(whole)) return true;
  return whole.find_first_not_of("0123456789, \t") == std::string::npos;
}

// Numbers outside 1..count are dropped and repeats are kept: "3, 1,3,9" with a count of 5 gives 3,
// 1, 3.
std::vector<int> message_number_list(std::string_view list, int count) {
  std::vector<int> numbers;
  std::string whole = trimmed(list);
  if (!message_numbers_valid(whole)) return numbers;
  if (names_every_message(whole)) {
    for (int n = 1; n <= count; ++n) numbers.push_back(n);
    return numbers;
  }
  std::size_t i = 0;
  while (i < whole.size()) {
    std::size_t end = whole.find_first_of(", \t", i);
    if (end == std::string::npos) end = whole.size();
    // Two separators in a row, as in ", ", leave an empty piece, which is skipped.
    if (end > i) {
      long long n = decimal_value(std::string_view(whole).substr(i, end - i));
      if (n >= 1 && n <= count) numbers.push_back(static_cast<int>(n));
    }
    i = end + 1;
  }
  return numbers;
}

// Fields are read by position, so the text must still be in the "MM/DD/YY" form. A month outside
// 1..12 becomes "Jan".
std::string& mail_date_text(std::string& date) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view d = date;
  int month = decimal_int(d.substr(0, 2));
  // The size tests keep substr from throwing on a short text; a missing day or year comes out as
  // "00".
  int day = d.size() >= 5 ? decimal_int(d.substr(3, 2)) : 0;
  int year = d.size() >= 8 ? decimal_int(d.substr(6, 2)) : 0;
  if (month < 1 || month > 12) month = 1;
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%s-%02d", day % 100, kMonths[month - 1], year % 100);
  date = text;
  return date;
}

void mail_now_text(std::string& date, std::string& time) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // tm_mon counts from 0 and tm_year from 1900, so 2025 is held as 125 and prints as "25".
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
  date = text;
  mail_date_text(date);
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  time = text;
}

// `line` comes without its own line end; ".x" goes out as "..x" and CR LF.
void append_data_line(std::string& out, std::string_view line) {
  if (!line.empty() && line.front() == '.') out.push_back('.');
  out.append(line);
  out.append("\r\n");
}

// "ab\r\ncd" appends "ab\n" and returns 4; the caller passes the rest again. `cr_pending` is only
// ever set here, so the caller must clear it and write the held CR if no LF follows.
std::size_t append_local_line(std::string& out, std::string_view text, bool& cr_pending, bool& line_ended) {
  const std::size_t n = text.size();
  const void* found = n ? std::memchr(text.data(), '\n', n) : nullptr;
  if (!found) {
    line_ended = false;
    std::size_t end = n;
    if (n > 0 && text[n - 1] == '\r') {
      cr_pending = true;
      --end;
    }
    out.append(text.data(), end);
    return n;
  }
  auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  out.append(text.data(), nl > 0 && text[nl - 1] == '\r' ? nl - 1 : nl);
  out.push_back('\n');
  line_ended = true;
  return nl + 1;
}

}  // namespace brimlet
