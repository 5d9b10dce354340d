/*
 * Trims, searches, compares, scrambles and converts short texts. The in-place functions for
 * trimming, replacing, letter case and scrambling return the reference they were given, so calls
 * can be nested; trimmed() and lower_ascii() do the same work on a copy. The case-blind
 * comparisons rest on one ASCII-only helper, and decimal_int() clamps what decimal_value() reads.
 */
#include "support/text_utils.h"

#include <climits>

namespace brimlet {

namespace {
bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Compares plain ranges instead of calling tolower(), so the locale has no say and bytes above 127
// pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string& trim_text(std::string& text) {
  std::size_t b = 0;
  while (b < text.size() && is_trim_char(text[b])) ++b;
  std::size_t e = text.size();
  while (e > b && is_trim_char(text[e - 1])) --e;
  text = text.substr(b, e - b);
  return text;
}

std::string trimmed(std::string_view text) {
  std::string s(text);
  trim_text(s);
  return s;
}

std::string& replace_all(std::string& text, char old_char, char new_char) {
  if (new_char == '\0') {
    std::erase(text, old_char);
  } else {
    for (char& c : text)
      if (c == old_char) c = new_char;
  }
  return text;
}

std::string& to_lower_ascii(std::string& text) {
  for (char& c : text) c = lower(c);
  return text;
}

std::string& to_upper_ascii(std::string& text) {
  for (char& c : text) c = upper(c);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string s(text);
  return to_lower_ascii(s);
}

int last_index_of(char c, std::string_view text) {
  std::size_t p = text.rfind(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

void word_at(std::string_view text, std::string& output, int n) {
  // Only the first 1025 characters can belong to words; the rest separate.
  constexpr std::size_t kWordArea = 1025;
  int completed = 0;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool separator = c == ' ' || c == '\t' || c == '\n' || i >= kWordArea;
    if (!separator) {
      current.push_back(c);
      continue;
    }
    if (!current.empty()) {
      ++completed;
      if (completed == n) {
        output = current;
        return;
      }
      current.clear();
    }
  }
  // A last word with no separator after it is still in current: "a b" with n = 2 ends the loop
  // with completed at 1, so "b" is copied here.
  if (completed == n - 1) output = current;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// The walk stops at a byte the shift turned into NUL, as the C text would.
std::string& scramble_text(std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The sum wraps at 256: byte 249 plus 7 gives 0, and the text is cut there.
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) + kScrambleShift);
    if (text[i] == '\0') {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string& unscramble_text(std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) - kScrambleShift);
    if (text[i] == '\0') {
      text.resize(i);
      break;
    }
  }
  return text;
}

long long decimal_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // One sign at most is consumed, so "--5" meets no digit and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The limit leaves room for ten times value plus a digit, so neither this nor the negation
    // below can overflow. Past it further digits are read but dropped, and the value kept is still
    // far above INT_MAX for decimal_int() to clamp.
    if (value < LLONG_MAX / 10 - 10) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

int decimal_int(std::string_view text) {
  long long v = decimal_value(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string shown_text(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Where char is signed, bytes from 128 up would be negative and count as below 32; as unsigned
    // they stay, so UTF-8 text is kept.
    auto u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) c = '?';
  }
  return s;
}

bool equals_any_ignore_case(std::string_view word, std::initializer_list<std::string_view> choices) {
  for (std::string_view choice : choices)
    if (equals_ignore_case(word, choice)) return true;
  return false;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace brimlet
