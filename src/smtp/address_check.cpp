#include "smtp/address_check.h"

#include "mailbox/message_text.h"

namespace brimlet {

namespace {

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// atext of RFC 5321 (RFC 5322 section 3.2.3), and UTF-8 bytes (RFC 6531).
bool atext(unsigned char c) {
  return is_alnum(c) || c >= 0x80 || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                          std::string_view::npos;
}

bool dot_string(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!atext(c)) {
      return false;
    }
  }
  return true;
}

// A quoted-string of RFC 5321: printable ASCII and blanks (and UTF-8)
// between the quotes, a backslash taking the next printable character.
bool quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 2 >= s.size()) return false;
      auto next = static_cast<unsigned char>(s[++i]);
      if (next < 32 || next == 127) return false;
    } else if (c == '"' || c < 32 || c == 127) {
      return false;
    }
  }
  return true;
}

// Letter-digit-hyphen labels (UTF-8 labels taken as they are), a hyphen
// never first or last.
bool domain_name(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      auto c = static_cast<unsigned char>(ch);
      if (!is_alnum(c) && c != '-' && c < 0x80) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "[" literal "]": an IPv4 address, "IPv6:" and an IPv6 address, or a
// tagged literal: letters, digits, ".", ":" and "-" only, so nothing in it
// ends the path early.
bool address_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!is_alnum(c) && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// The text without its comments (outside quotes; nested; a backslash in one
// takes the next character), comments that are never closed running to the
// end.
std::string without_comments(std::string_view text) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
      else if (c == '"') quoted = false;
    } else if (c == '(') {
      i = comment_end(text, i) - 1;
    } else {
      if (c == '"') quoted = true;
      out.push_back(c);
    }
  }
  return out;
}

// Where `c` first stands outside quotes in `text` from `from` on.
std::size_t find_unquoted(std::string_view text, char c, std::size_t from = 0) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (quoted) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') quoted = false;
    } else if (text[i] == '"') {
      quoted = true;
    } else if (text[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool valid_mailbox_address(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddress) return false;
  // The domain follows the last "@" that stands outside the local part's
  // quotes.
  const std::size_t at = address.front() == '"' ? find_unquoted(address, '@') : address.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (!dot_string(local) && !quoted_string(local)) return false;
  return domain_name(domain) || address_literal(domain);
}

std::string checked_address(std::string_view mailbox) {
  std::string text = without_comments(mailbox);
  std::size_t lt = find_unquoted(text, '<');
  if (lt != std::string::npos) {
    std::size_t gt = find_unquoted(text, '>', lt + 1);
    text = text.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  std::string address = trimmed_mailbox(text);
  if (!valid_mailbox_address(address)) return {};
  return address;
}

}  // namespace brimlet
