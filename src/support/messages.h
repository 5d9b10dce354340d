#pragma once
// Message output. Every message of an operation goes to the record's message
// destination: the console ("con", "cons", "console", "screen"), a file the
// line is appended to, failures only ("none": no chatter, but what failed is
// still told on standard error) or nothing at all ("quiet").

#include <string>
#include <string_view>

namespace brimlet {

enum class Destination { silent, failures, console, file };
Destination destination_kind(std::string_view destination);

// A lasting message line: on the console "\n%s\n" to the console stream
// (standard output, or standard error while it carries data: see
// console_text.h), in a file "%s\n" appended (the file opened and closed for
// every line).
void write_message(const char* destination, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A message that tells why the command fails: as write_message, and with
// the destination "none" still written, as "%s\n" on standard error.
void write_error(const char* destination, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A failure message: as write_error, and within a control-file record (see
// FailureSubject) it names what failed, " (name)" appended unless the text
// names it already.
void write_failure(const char* destination, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The console line of a reply that did not come within its `seconds`:
// "Host timeout.  No response was received in allotted timeframe (%d)
// seconds.", on the console whatever the destination.
void write_reply_timeout(int seconds);

// A warning the user must see whatever the destination says: always on
// standard error, and appended to the message file when there is one.
void write_warning(const char* destination, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// What the failure messages of a control-file record name: the innermost
// subject alive on this thread. Outside control files there is none, and
// failure messages read as designed.
class FailureSubject {
 public:
  explicit FailureSubject(std::string name);
  ~FailureSubject();
  FailureSubject(const FailureSubject&) = delete;
  FailureSubject& operator=(const FailureSubject&) = delete;
  [[nodiscard]] static bool active();

 private:
  std::string previous_;
  bool had_previous_;
};

// Before any operation: 77, with the refusal on the console, when the
// message file's path leads through a link planted by another user, or names
// another user's file in a shared directory (see platform/link_rule.h); 0
// otherwise.
int check_message_file(const char* destination);
// A transient progress line, console only, on standard error. On a
// terminal it is padded to 70 columns and ended by CR so the next one
// overwrites it; elsewhere (a log, a pipe) it is a whole line, written at
// most every few seconds (support/progress_log.h).
void write_progress(const char* destination, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Writes the progress line held back for a reader that is no terminal;
// lasting messages and console text call it first, the entry at the end.
void flush_held_progress();

// Formats into the design's 200-byte message area: at most 199 characters.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brimlet
