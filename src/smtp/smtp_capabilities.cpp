/*
 * Turns an EHLO reply into one upper-cased word list per extension line, which the lookups scan by
 * exact comparison, so a keyword passed in lower case finds nothing.
 */
#include "smtp/smtp_capabilities.h"

namespace brimlet {

std::vector<std::string> capability_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Index 4 skips a prefix such as "250-"; the extra pass at line.size() acts as a closing blank
  // that pushes the last word.
  for (std::size_t i = 4; i <= line.size(); ++i) {
    char c = i < line.size() ? line[i] : ' ';
    if (c == ' ' || c == '=' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    }
  }
  return words;
}

SmtpCapabilities::SmtpCapabilities(const std::vector<std::string>& reply_lines) {
  // The first line greets.
  for (std::size_t i = 1; i < reply_lines.size(); ++i) {
    std::vector<std::string> words = capability_words(reply_lines[i]);
    // Lines without words are dropped because both lookups read words[0] unchecked.
    if (!words.empty()) lines_.push_back(std::move(words));
  }
}

bool SmtpCapabilities::offers(std::string_view keyword, std::string_view parameter) const {
  for (const auto& words : lines_) {
    // A keyword may span lines: after "AUTH PLAIN", a later "AUTH=LOGIN" still matches LOGIN.
    if (words[0] != keyword) continue;
    if (parameter.empty()) return true;
    for (std::size_t w = 1; w < words.size(); ++w)
      if (words[w] == parameter) return true;
  }
  return false;
}

std::string SmtpCapabilities::parameter(std::string_view keyword) const {
  for (const auto& words : lines_)
    if (words[0] == keyword) return words.size() > 1 ? words[1] : std::string();
  return {};
}

}  // namespace brimlet
