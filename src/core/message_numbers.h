#pragma once
// MESSAGENUMBERS: the messages a POP3 command names. Checked when the value
// is given, before anything connects, and read again by the command.

#include <string_view>
#include <vector>

namespace brimlet {

// True when the list is empty, "all" or "*" (any letter case, blanks
// around it), or numbers separated by commas and blanks and nothing else:
// "1.5" and "2abc" are no message numbers.
bool message_numbers_valid(std::string_view list);

// The message numbers a list names, in the order written, among 1..count:
// "all", "*" or an empty list name every message in ascending order. A list
// that is not valid names none.
std::vector<int> message_number_list(std::string_view list, int count);

}  // namespace brimlet
