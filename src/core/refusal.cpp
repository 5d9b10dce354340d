/*
 * Words the refusal of a value that does not fit: refused_value handles a NUL itself and leaves
 * everything else to too_long.
 */
#include "core/refusal.h"

#include "support/messages.h"

namespace brimlet {

Refusal refused_value(std::string_view name, std::string_view value, std::size_t limit) {
  const std::string shown(name);
  // Tested ahead of length, so a value with both faults gets this message.
  if (value.find('\0') != std::string_view::npos)
    return {format_text("Value of %s is not valid (it holds a NUL byte).", shown.c_str())};
  return too_long(name, limit);
}

Refusal too_long(std::string_view name, std::size_t limit) {
  if (name.empty()) return {format_text("A value is too long (at most %zu characters).", limit)};
  return {format_text("Value of %s is too long (at most %zu characters).", std::string(name).c_str(),
                      limit)};
}

}  // namespace brimlet
