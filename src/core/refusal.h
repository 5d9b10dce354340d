#pragma once
// Refusals of what the user gave: a value that does not fit, an unknown
// keyword, an argument that cannot be read. A refusal ends the command (or
// the control-file record it came from) with kRefused, before anything
// connects or is written.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/exit_code.h"

namespace brimlet {

// Why a value or an argument was not taken; empty when it was. A refusal
// ends the command (or the control-file record it came from) with kRefused.
struct Refusal {
  std::string message;
  explicit operator bool() const { return !message.empty(); }
};

// "Value of %s is too long (at most %d characters)." (or, for a value
// holding a NUL byte, that it is not valid).
Refusal refused_value(std::string_view name, std::string_view value, std::size_t limit);
Refusal too_long(std::string_view name, std::size_t limit);

}  // namespace brimlet
