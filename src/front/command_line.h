#pragma once
// The keyword pairs of the command line: argument vector elements from the
// fourth on.

#include <string>
#include <string_view>

#include "core/command_record.h"
#include "core/refusal.h"

namespace brimlet {

// One command-line argument as a pair: KEYWORD(value), the value running to
// the first ")" (or the end), or KEY=value, the value running to the end and
// free to hold "(" and ")"; whichever of "(" and "=" comes first decides.
// The value is trimmed. Anything else is refused, and so is text after the
// ")" of KEYWORD(value) (it would be cut off the value).
Refusal split_argument(std::string_view element, std::string& keyword, std::string& value);

// The command-line pairs applied by the keyword table, up to the first
// refusal.
Refusal apply_command_line_pairs(CommandRecord& record, int argc, char** argv);
// The last MESSAGEFILE value among the command-line pairs (empty when none):
// what is said before the pairs are applied follows the same destination.
std::string command_line_message_file(int argc, char** argv);

}  // namespace brimlet
