/*
 * Reads control files in two stages. The pre-pass applies the keyword lines to the command's
 * record and counts the record lines. Later runs open the file afresh, take only the lines of one
 * prefix and split each into names and trailing keywords, which go to a visitor or into a queue. A
 * malformed record is reported and still uses up its number, so numbers match the lines in the
 * file. Lines quoted in messages first pass through without_passwords, which looks keywords up in
 * the same table as the parser.
 */
#include "core/control_file.h"

#include <cstdio>

#include "core/keywords.h"
#include "platform/exit_code.h"
#include "platform/link_rule.h"
#include "platform/stdout_data.h"
#include "platform/text_file.h"
#include "support/console_text.h"
#include "support/messages.h"
#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

// The format's line limit; a longer record line cannot be a valid record.
constexpr std::size_t kLineLimit = 1022;

bool is_any_record_line(std::string_view line) {
  return is_record_line(line, "file:") || is_record_line(line, "to:");
}

// Only blanks are skipped, tabs are not. The result is at most text.size(), so the caller may pass
// it to substr.
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// A name that is quoted (to the next quote) or runs to the next space.
// `end_found` tells whether that end was there; `next` is the position after
// the closing quote or the ending space (text.size() when none).
std::string take_name(std::string_view text, std::size_t pos, bool& end_found,
                      std::size_t& next) {
  // The size test comes first because pos may equal text.size(). An empty rest then ends up as an
  // empty name with end_found false.
  if (pos < text.size() && text[pos] == '"') {
    std::size_t close = text.find('"', pos + 1);
    end_found = close != std::string_view::npos;
    if (!end_found) {
      next = text.size();
      return std::string(text.substr(pos + 1));
    }
    // For `"a b" c` the closing quote is at 4, so the name is `a b` and next is 5, the blank that
    // the caller skips.
    next = close + 1;
    return std::string(text.substr(pos + 1, close - pos - 1));
  }
  std::size_t space = text.find(' ', pos);
  end_found = space != std::string_view::npos;
  if (!end_found) {
    next = text.size();
    return std::string(text.substr(pos));
  }
  // One blank is consumed here; further blanks before the next name are left to skip_spaces.
  next = space + 1;
  return std::string(text.substr(pos, space - pos));
}

}  // namespace

// Copies the line pair by pair and replaces a value when its keyword resolves to PASSWORD. In
// `USER(joe) PW(abc)` the first pair is copied whole; then the blank at 9 puts the word at 10, PW
// is found to be a synonym, and the result is `USER(joe) PW(********)`.
std::string without_passwords(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t open = line.find('(', pos);
    if (open == std::string_view::npos) break;
    // The keyword is the word just before the "(".
    std::size_t word = pos;
    // With "(" right at pos there is no word before it, and open - 1 would wrap around when open
    // is 0.
    if (open > pos) {
      const std::size_t blank = line.find_last_of(" \t\"", open - 1);
      if (blank != std::string_view::npos && blank >= pos) word = blank + 1;
    }
    // A value ends at ")", else at the next blank, else at the end of the line.
    // parse_keyword_pairs uses the same three steps, so the text masked here is the text taken
    // there as the value.
    std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) close = line.find(' ', open + 1);
    if (close == std::string_view::npos) close = line.size();
    out.append(line.substr(pos, open + 1 - pos));
    if (find_keyword(line.substr(word, open - word)) == "PASSWORD")
      out.append("********");
    else
      out.append(line.substr(open + 1, close - open - 1));
    // The closing ")" or blank is not skipped: it is copied with the next piece or with the tail
    // after the loop.
    pos = close;
  }
  out.append(line.substr(pos < line.size() ? pos : line.size()));
  // A URL's "user:password@" too.
  return masked_url_passwords(out);
}

// Walks the words of the line and remembers the one before, which for a `KEY(value)` pair is the
// keyword. `LF(con)` counts, `MF(con)` does not, because MF resolves to MESSAGEFILE.
bool mentions_console(std::string_view line) {
  std::string_view previous;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\"()=", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\"()=", start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(start, end - start);
    // MESSAGEFILE(con) is where messages go, not data.
    if (equals_ignore_case(word, "con") && find_keyword(previous) != "MESSAGEFILE") return true;
    previous = word;
    pos = end;
  }
  return false;
}

bool is_record_line(std::string_view line, std::string_view prefix) {
  return starts_with_ignore_case(line, prefix);
}

int control_file_prepass(CommandRecord& record) {
  if (record.control_file.empty()) return 0;
  TextReader reader(record.control_file.str());
  // The refused link is tested first because it has a message and an exit code of its own.
  if (reader.link_refused()) {
    say_format("%s", refused_link_message().c_str());
    return kLocalFile;
  }
  if (!reader.is_open()) {
    say_format("Error reading control file (%s)", record.control_file.c_str());
    return kControlFileUnreadable;
  }
  if (reader.not_text()) {
    say_format("Error reading control file (%s): not a text file.", record.control_file.c_str());
    return kControlFileUnreadable;
  }
  std::string line;
  while (reader.next(line)) {
    // Record lines must be recognised before the "(" test: they may carry keywords too, and those
    // belong to the one record, not to the whole command.
    if (is_any_record_line(line)) {
      ++record.record_count;
      // A record that may write to the console: its data must find standard
      // output clean, so no message goes there before it.
      if (mentions_console(line)) reserve_stdout_for_data();
    } else if (line.rfind("/*", 0) == 0) {
      // A comment may hold "(" as well and must not reach the keyword parser.
      continue;
    } else if (line.find('(') != std::string::npos) {
      std::string text = line;
      if (Refusal refusal = parse_keyword_pairs(text, record)) {
        say_format("%s\n---> %s", refusal.message.c_str(), shown_text(without_passwords(line)).c_str());
        // The first refused line ends the pre-pass. Pairs applied before it stay in the record,
        // and record_count covers only the lines read so far.
        return kRefused;
      }
    }
  }
  return 0;
}

// For `a.txt "b c" TYPE(a)` in the two-name form, first is `a.txt`, second is `b c` and rest is `
// TYPE(a)`, its leading blank included. `out` is cleared at the start, so nothing from an earlier
// record remains, but after a false result it may be partly filled.
bool split_control_record(std::string_view text, RecordForm form, bool empty_name_is_error,
                          ControlRecord& out) {
  out = ControlRecord{};
  std::size_t pos = skip_spaces(text, 0);
  bool end_found = false;
  std::size_t next = 0;
  switch (form) {
    case RecordForm::two_names: {
      out.first = take_name(text, pos, end_found, next);
      // Without an end to the first name there is no room for a second one, so the record is
      // malformed whatever empty_name_is_error says.
      if (!end_found) return false;
      pos = skip_spaces(text, next);
      out.second = take_name(text, pos, end_found, next);
      // A second name that runs to the end of the line is allowed and leaves rest empty.
      if (end_found) out.rest = std::string(text.substr(next));
      replace_all(out.second, '"', ' ');
      trim_text(out.first);
      trim_text(out.second);
      if (empty_name_is_error && (out.first.empty() || out.second.empty())) return false;
      return true;
    }
    case RecordForm::one_name_with_keywords:
    case RecordForm::one_name_alone: {
      out.first = take_name(text, pos, end_found, next);
      // In the one_name_alone form, text after the name is dropped without a report.
      if (end_found && form == RecordForm::one_name_with_keywords)
        out.rest = std::string(text.substr(next));
      trim_text(out.first);
      return !(empty_name_is_error && out.first.empty());
    }
    case RecordForm::recipient: {
      std::string_view body = text.substr(pos);
      // Only a tab ends a recipient, so it may contain blanks. Without a tab, substr takes the
      // whole body and rest stays empty.
      std::size_t tab = body.find('\t');
      out.first = std::string(body.substr(0, tab));
      if (tab != std::string_view::npos) out.rest = std::string(body.substr(tab + 1));
      trim_text(out.first);
      return !(empty_name_is_error && out.first.empty());
    }
  }
  return false;
}

Refusal apply_record_keywords(CommandRecord& copy, const std::string& rest) {
  // A rest without "(" holds no pairs and is ignored; the copy then stays as it was, its paths
  // included.
  if (rest.find('(') == std::string::npos) return {};
  std::string text = rest.substr(skip_spaces(rest, 0));
  return parse_keyword_pairs(text, copy);
}

void report_bad_record(const Reporter& report, int number, const std::string& line) {
  write_error(report, "Control file record [%d] is not formatted correctly.", number);
  write_error(report, "---> %s", without_passwords(line).c_str());
}

int report_refused_record(const Reporter& report, const Refusal& refusal, const std::string& line) {
  write_error(report, "%s", refusal.message.c_str());
  write_error(report, "---> %s", without_passwords(line).c_str());
  return kRefused;
}

int run_control_records(
    const CommandRecord& record, std::string_view prefix, RecordForm form, bool empty_name_is_error,
    const std::function<int(int number, const ControlRecord& fields, const std::string& line)>& visit) {
  return run_control_records(record, Reporter(record.message_file.view()), prefix, form, empty_name_is_error, visit);
}

namespace {

// 0 when the control file can be read, else its code (the message said).
int control_file_readable(const CommandRecord& record, const Reporter& report, const TextReader& reader) {
  if (reader.link_refused()) {
    write_error(report, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  if (!reader.is_open() || reader.not_text()) {
    write_error(report,
                reader.is_open() ? "Error reading control file (%s): not a text file."
                                 : "Error reading control file (%s)",
                record.control_file.c_str());
    return kControlFileUnreadable;
  }
  return 0;
}

}  // namespace

int read_control_records(const CommandRecord& record, const Reporter& report, std::string_view prefix,
                         RecordForm form, bool empty_name_is_error, std::vector<QueuedRecord>& out) {
  TextReader reader(record.control_file.str());
  if (int failed = control_file_readable(record, report, reader)) return failed;
  std::string line;
  int number = 0;
  while (reader.next(line)) {
    if (!is_record_line(line, prefix)) continue;
    QueuedRecord queued;
    queued.number = ++number;
    // An overlong line is not split at all, so its fields stay empty.
    queued.well_formed =
        line.size() <= kLineLimit &&
        split_control_record(std::string_view(line).substr(prefix.size()), form, empty_name_is_error, queued.fields);
    if (!queued.well_formed) report_bad_record(report, number, line);
    queued.line = line;
    // Malformed records are queued too, and `out` is added to, not cleared.
    out.push_back(std::move(queued));
  }
  return 0;
}

int run_control_records(
    const CommandRecord& record, const Reporter& report, std::string_view prefix, RecordForm form,
    bool empty_name_is_error,
    const std::function<int(int number, const ControlRecord& fields, const std::string& line)>& visit) {
  TextReader reader(record.control_file.str());
  if (int failed = control_file_readable(record, report, reader)) return failed;
  std::string line;
  int number = 0;
  int first_failure = 0;
  while (reader.next(line)) {
    if (!is_record_line(line, prefix)) continue;
    ++number;
    ControlRecord fields;
    // A failed record does not stop the run: later ones are still visited. Results 0, 5, 20 give
    // 5, because only the first value other than 0 is kept.
    int result = 0;
    if (line.size() > kLineLimit ||
        !split_control_record(std::string_view(line).substr(prefix.size()), form,
                              empty_name_is_error, fields)) {
      report_bad_record(report, number, line);
      result = kRefused;
    } else {
      result = visit(number, fields, line);
    }
    if (first_failure == 0) first_failure = result;
  }
  return first_failure;
}

int for_each_control_record(
    const CommandRecord& record, std::string_view prefix, RecordForm form, bool empty_name_is_error,
    const std::function<void(int number, const ControlRecord& fields, const std::string& line)>& visit) {
  int rc = run_control_records(record, prefix, form, empty_name_is_error,
                               [&](int number, const ControlRecord& fields, const std::string& line) {
                                 visit(number, fields, line);
                                 return 0;
                               });
  // The visitor always yields 0, so any other code comes from a malformed record, already
  // reported, or from a file that could not be read. Only the latter is passed on.
  return rc == kControlFileUnreadable || rc == kLocalFile ? rc : 0;
}

}  // namespace brimlet
