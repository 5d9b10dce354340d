/*
 * Turns the arguments from argv[3] on into keyword and value pairs and applies them to the command
 * record. Both loops split with split_argument: apply_command_line_pairs stops at the first
 * refusal, while command_line_message_file passes over what cannot be split and changes no record.
 * Pairs applied before a refusal are not undone here.
 */
#include "front/command_line.h"

#include "core/keywords.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

Refusal split_argument(std::string_view element, std::string& keyword, std::string& value) {
  const std::size_t open = element.find('(');
  const std::size_t equals = element.find('=');
  if (open == std::string_view::npos && equals == std::string_view::npos) {
    keyword.clear();
    value.clear();
    return unknown_keyword(element);
  }
  // An absent character gives npos, the largest value, so it loses the comparison. HOST(a=b) has
  // "(" at 4 and "=" at 6 and yields "a=b"; HOST=a(b) has them the other way round and yields
  // "a(b)".
  if (open < equals) {
    keyword = std::string(element.substr(0, open));
    const std::size_t close = element.find(')', open + 1);
    value = std::string(element.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
    if (close != std::string_view::npos && close + 1 < element.size()) {
      // A password is never repeated on the screen.
      const std::string shown = find_keyword(keyword) == "PASSWORD" ? keyword + "(********)..."
                                                                     : std::string(element);
      return {format_text("Argument %s is not valid: nothing may follow its \")\" (write %s=value "
                          "for a value with parentheses).",
                          shown.c_str(), keyword.c_str())};
    }
  } else {
    keyword = std::string(element.substr(0, equals));
    value = std::string(element.substr(equals + 1));
  }
  trim_text(value);
  // Reached by "=x" or "(x)", which have a separator but nothing before it.
  if (keyword.empty()) return unknown_keyword(element);
  return {};
}

Refusal apply_command_line_pairs(CommandRecord& record, int argc, char** argv) {
  for (int i = 3; i < argc; ++i) {
    // A null element becomes empty text, which split_argument refuses as an unknown keyword.
    std::string_view element = argv[i] ? argv[i] : "";
    std::string keyword, value;
    if (Refusal r = split_argument(element, keyword, value)) return r;
    if (Refusal r = apply_keyword(record, keyword, value)) return r;
  }
  return {};
}

std::string command_line_message_file(int argc, char** argv) {
  std::string found;
  for (int i = 3; i < argc; ++i) {
    std::string keyword, value;
    if (!argv[i] || split_argument(argv[i], keyword, value)) continue;
    // No break here: a later pair replaces an earlier one.
    if (find_keyword(keyword) == "MESSAGEFILE") found = variable_value(value);
  }
  return found;
}

}  // namespace brimlet
