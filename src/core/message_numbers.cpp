/*
 * Validates a message list by its characters alone, and expands it against a message count only
 * after that same check passes.
 */
#include "core/message_numbers.h"

#include <string>

#include "support/text_utils.h"

namespace brimlet {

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
    // An empty piece, as between the comma and the blank of "2, 9 2", is skipped; with count 5
    // that list gives 2 and 2, since 9 is out of range and duplicates stay.
    if (end > i) {
      long long n = decimal_value(std::string_view(whole).substr(i, end - i));
      if (n >= 1 && n <= count) numbers.push_back(static_cast<int>(n));
    }
    i = end + 1;
  }
  return numbers;
}

}  // namespace brimlet
