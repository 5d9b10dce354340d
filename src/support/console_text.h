#pragma once
// What the program says outside the message destination: dispatch errors,
// refusals of arguments, the control-file pre-pass, DEFINE and the prompts.
// It goes to the console stream (below): standard output, or standard error
// once the run's message destination is silent ("none", "quiet") or
// standard output carries retrieved data ("con"). A quiet run writes nothing
// on standard output except data sent to "con", and a mistake in how it was
// called is still told.

#include <cstdio>
#include <string_view>

namespace brimlet {

// The run's message destination as far as it is known (empty: not yet).
void set_run_destination(std::string_view destination);
// "none" or "quiet": nothing of the run's chatter on the console.
[[nodiscard]] bool run_is_quiet();
[[nodiscard]] bool run_destination_is_file();

// Where console text goes: standard output, unless the run is quiet or
// standard output is data (platform/stdout_data.h; then standard error).
[[nodiscard]] std::FILE* console_stream();

void say_text(std::string_view text);
void say_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether anything was said, and whether the last text left its line open
// (the entry ends such a line).
[[nodiscard]] bool said_anything();
[[nodiscard]] bool said_line_open();

}  // namespace brimlet
