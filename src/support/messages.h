#pragma once
// Message output. Every message of an operation goes to the run's message
// destination (a Reporter): the console ("con", "cons", "console", "screen"), a file the
// line is appended to, failures only ("none": no chatter, but what failed is
// still told on standard error) or nothing at all ("quiet").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet {

enum class Destination { silent, failures, console, file };
Destination destination_kind(std::string_view destination);

class MessageSink;
class ReportFile;

// Where one run's messages go, and what its failures name. The destination
// is classified once, and a message file is opened at its first line and
// kept open while any reporter writes to it; every line is written whole
// under one lock, so reporters on several threads never mix their lines.
// Copies are cheap and share the destination.
class Reporter {
 public:
  explicit Reporter(std::string_view destination);
  // With the run's report (REPORT, CHECKSUM; null for none), which every
  // reporter made from this one shares.
  Reporter(std::string_view destination, std::shared_ptr<ReportFile> report);
  // The console whatever the run's destination says.
  static const Reporter& console();
  // Nowhere at all ("quiet").
  static const Reporter& quiet();

  // A control-file record's messages: to the record's own destination (the
  // same file when it names the run's), its failure messages naming
  // `subject`.
  [[nodiscard]] Reporter for_record(std::string_view destination, std::string_view subject) const;
  // Within a record, failures name `subject` instead (the file one step of
  // the record is about); outside a record, the same reporter.
  [[nodiscard]] Reporter about(std::string_view subject) const;
  // Failures name `subject`, inside a record or not (one file among
  // several running at once).
  [[nodiscard]] Reporter naming(std::string_view subject) const;
  // The same destination without transient progress lines: while several
  // files move at once, no file's progress may overwrite another's.
  [[nodiscard]] Reporter without_progress() const;
  [[nodiscard]] Destination kind() const;
  [[nodiscard]] const std::shared_ptr<ReportFile>& report() const { return report_; }
  [[nodiscard]] bool shows_progress() const { return progress_; }

  enum class Kind { chatter, failure };
  // One line: chatter, or a failure (which "none" still tells on standard
  // error), as write_message and write_error below.
  void write(std::string text, Kind kind) const;
  // A failure message naming the record's subject (write_failure).
  void write_failure_text(std::string text) const;
  // A warning (write_warning) and a progress line (write_progress).
  void write_warning_text(std::string text) const;
  void write_progress_text(std::string text) const;

 private:
  Reporter(std::shared_ptr<MessageSink> sink, std::optional<std::string> subject,
           std::shared_ptr<ReportFile> report);
  std::shared_ptr<MessageSink> sink_;
  std::optional<std::string> subject_;  // inside a control-file record
  std::shared_ptr<ReportFile> report_;
  bool progress_ = true;
};

// A lasting message line: on the console "\n%s\n" to the console stream
// (standard output, or standard error while it carries data: see
// console_text.h), in a file "%s\n" after a time stamp, appended.
void write_message(const Reporter& to, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A message that tells why the command fails: as write_message, and with
// the destination "none" still written, as "%s\n" on standard error.
void write_error(const Reporter& to, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A failure message: as write_error, and within a control-file record it
// names what failed, " (name)" appended unless the text names it already.
void write_failure(const Reporter& to, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The console line of a reply that did not come within its `seconds`:
// "Host timeout.  No response was received in allotted timeframe (%d)
// seconds.", on the console whatever the destination.
void write_reply_timeout(int seconds);

// A warning the user must see whatever the destination says: always on
// standard error, and appended to the message file when there is one.
void write_warning(const Reporter& to, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Before any operation: 77, with the refusal on the console, when the
// message file's path leads through a link planted by another user, or names
// another user's file in a shared directory (see platform/link_rule.h); 0
// otherwise.
int check_message_file(std::string_view destination);
// A transient progress line, console only, on standard error. On a
// terminal it is padded to 70 columns and ended by CR so the next one
// overwrites it; elsewhere (a log, a pipe) it is a whole line, written at
// most every few seconds (support/progress_log.h).
void write_progress(const Reporter& to, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Whether standard error is a terminal (progress lines are then redrawn in
// place).
bool progress_on_terminal();
// Writes the progress line held back for a reader that is no terminal;
// lasting messages and console text call it first, the entry at the end.
void flush_held_progress();

// Formats into the design's 200-byte message area: at most 199 characters.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brimlet
