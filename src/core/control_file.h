#pragma once
// Control files: one operation per record line ("file:" or "to:"), keyword
// lines for the whole command, "/*" comments.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_record.h"
#include "core/keywords.h"
#include "support/messages.h"
#include "platform/exit_code.h"

namespace brimlet {

// The pre-pass of parameter resolution: applies the keyword lines to the
// record and counts the record lines into `record_count`. 0; 20 with
// "Error reading control file (%s)" (or, for a UTF-16 file, "Error reading
// control file (%s): not a text file.") said before the destination is
// known (say_text); or 5 when a keyword line is refused (its refusal and
// "---> %s" with the line): a keyword line sets values for every record, so
// no record can run as the user meant.
int control_file_prepass(CommandRecord& record);

enum class RecordForm { two_names, one_name_with_keywords, one_name_alone, recipient };

struct ControlRecord {
  std::string first;   // first name (or the recipient)
  std::string second;  // second name (two-name form)
  std::string rest;    // what follows the names: the record's keywords
};

// True when a word of `line` is "con" (any letter case), other than the
// value of MESSAGEFILE: the record may send data to standard output.
bool mentions_console(std::string_view line);

// True when `line` begins with `prefix` ("file:" or "to:") at its very first
// character, in any letter case.
bool is_record_line(std::string_view line, std::string_view prefix);

// Splits the text after the prefix by `form`. False when the record is not
// formatted correctly (an empty name counts as such when
// `empty_name_is_error`).
bool split_control_record(std::string_view text, RecordForm form, bool empty_name_is_error,
                          ControlRecord& out);

// Applies a record's rest to its record copy: when it holds "(", its leading
// blanks are skipped and it is parsed with parse_keyword_pairs.
Refusal apply_record_keywords(CommandRecord& copy, const std::string& rest);

// A control-file line as it may be shown: the values of PASSWORD pairs
// (and its synonyms) become "********" and the password of a URL "****",
// so no report puts a password on the screen or into a message file.
std::string without_passwords(std::string_view line);

// "Control file record [%d] is not formatted correctly." and "---> %s".
void report_bad_record(const Reporter& report, int number, const std::string& line);
// A record refused for what it holds (an unknown keyword, a value too long):
// the refusal and "---> %s" through the run's reporter (a refused record's
// own MESSAGEFILE does not count); kRefused.
int report_refused_record(const Reporter& report, const Refusal& refusal, const std::string& line);

// Runs over the record lines of `prefix` in the record's control file, as
// for_each_control_record, with `visit` returning the record's result. The
// result is the first failure in file order (a record that is not formatted
// correctly counts as kRefused), 0 when every record succeeded, 20 when
// the file cannot be read, or 77 when it is behind a link another user
// planted. Its messages go through `report`.
int run_control_records(
    const CommandRecord& record, const Reporter& report, std::string_view prefix, RecordForm form,
    bool empty_name_is_error,
    const std::function<int(int number, const ControlRecord& fields, const std::string& line)>& visit);
// The same, reporting to the record's own destination.
int run_control_records(
    const CommandRecord& record, std::string_view prefix, RecordForm form, bool empty_name_is_error,
    const std::function<int(int number, const ControlRecord& fields, const std::string& line)>& visit);

// One record line as read, for a run that takes the records from a queue
// (PARALLEL): its number from 1, and its fields when it is well formed.
struct QueuedRecord {
  int number = 0;
  bool well_formed = false;
  ControlRecord fields;
  std::string line;
};
// Reads every record line of `prefix` before any runs, each numbered, a
// record that is not formatted correctly reported as it is read (its result
// is kRefused). 0, 20 or 77 as run_control_records.
int read_control_records(const CommandRecord& record, const Reporter& report, std::string_view prefix,
                         RecordForm form, bool empty_name_is_error, std::vector<QueuedRecord>& out);

// Runs over the record lines of `prefix` in the record's control file:
// numbers each from 1 (well-formed or not), reports and skips malformed
// ones, and calls `visit` with the number, the split record and the line.
// Returns 0, or 20 with "Error reading control file (%s)" through the
// record's message destination when the file cannot be read (77 for a
// planted link).
int for_each_control_record(
    const CommandRecord& record, std::string_view prefix, RecordForm form, bool empty_name_is_error,
    const std::function<void(int number, const ControlRecord& fields, const std::string& line)>& visit);

}  // namespace brimlet
