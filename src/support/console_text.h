#pragma once
// What the program says outside the message destination: dispatch errors,
// refusals of arguments, the control-file pre-pass, DEFINE and the prompts.
// It goes to standard output, or to standard error once the run's message
// destination is silent ("none", "quiet"): a quiet run writes nothing on
// standard output except data sent to "con", and a mistake in how it was
// called is still told.

#include <string_view>

namespace brimlet {

// The run's message destination as far as it is known (empty: not yet).
void set_run_destination(std::string_view destination);
[[nodiscard]] bool run_is_quiet();
[[nodiscard]] bool run_destination_is_file();

void say_text(std::string_view text);
void say_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether anything was said, and whether the last text left its line open
// (the entry ends such a line).
[[nodiscard]] bool said_anything();
[[nodiscard]] bool said_line_open();

}  // namespace brimlet
