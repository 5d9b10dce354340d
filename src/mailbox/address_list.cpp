/*
 * Splits a recipient list in one pass that tracks quotes and angle brackets, then reduces the
 * pieces to bare addresses.
 */
#include "mailbox/address_list.h"

#include "mailbox/message_text.h"

namespace brimlet {

std::vector<std::string> split_address_list(std::string_view text) {
  std::vector<std::string> out;
  bool quoted = false;
  bool angle = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Stepping over the escaped character keeps \" from closing the quotes.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      // The loop's own ++i makes up for the - 1. Comments are also skipped inside angle brackets,
      // so a comma there does not split.
      i = comment_end(text, i) - 1;
    } else if (angle) {
      if (c == '>') angle = false;
    } else if (c == '<') {
      angle = true;
    } else if (c == ',') {
      std::string piece = trimmed_mailbox(text.substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  if (start < text.size()) {
    std::string piece = trimmed_mailbox(text.substr(start));
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> recipient_addresses(std::string_view text) {
  std::vector<std::string> out = split_address_list(text);
  for (auto& mailbox : out) mail_address_of(mailbox);
  return out;
}

}  // namespace brimlet
