/*
 * Writes message text to stdout or stderr and records whether anything was said and whether the
 * last text left its line open. Formatted output passes through say_text, so both ways of writing
 * update the same process-wide state.
 */
#include "support/console_text.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/stdout_data.h"
#include "support/messages.h"

namespace brimlet {

namespace {

struct State {
  Destination destination = Destination::console;
  bool said = false;
  bool line_open = false;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void set_run_destination(std::string_view destination) {
  state().destination = destination.empty() ? Destination::console : destination_kind(destination);
}

bool run_is_quiet() {
  return state().destination == Destination::silent || state().destination == Destination::failures;
}
bool run_destination_is_file() { return state().destination == Destination::file; }

// Picked afresh for each text, so a changed destination applies from the next one.
std::FILE* console_stream() { return run_is_quiet() || stdout_is_data() ? stderr : stdout; }

void say_text(std::string_view text) {
  // Keeps text.back() below valid and leaves both flags untouched.
  if (text.empty()) return;
  flush_held_progress();
  std::FILE* out = console_stream();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  state().said = true;
  state().line_open = text.back() != '\n';
}

void say_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring consumes a va_list, so it gets the copy and args stays fresh for the real pass.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Skips empty results and formatting errors, which return a negative count.
  if (needed > 0) {
    // The extra byte holds the terminator: "abc" needs 3, the buffer has 4, and say_text gets 3.
    std::vector<char> buf(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    say_text(std::string_view(buf.data(), static_cast<std::size_t>(needed)));
  }
  va_end(args);
}

bool said_anything() { return state().said; }
bool said_line_open() { return state().line_open; }

}  // namespace brimlet
