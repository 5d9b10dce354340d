// Control files: the record forms (split_control_record) on any text, and
// whole files through the pre-pass and the record walk, with each record
// applied to a record copy the way the drivers do.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "core/control_file.h"
#include "core/keywords.h"
#include "fuzz_support.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// Checks control-file parsing against rules recomputed here from the raw input. One mode splits a
// single line in every record form and applies the two-name result to a record copy. The other
// writes the input to a scratch file, runs the pre-pass over it and then walks its "file:"
// records, applying each to a copy in the same way. The walk depends on the pre-pass having
// succeeded, and its counts are compared with a separate split of the same bytes into lines.
constexpr std::size_t kLineLimit = 1022;

// The size test comes first because the subtraction would wrap around if the tail were longer than
// the text.
bool is_suffix(std::string_view text, std::string_view tail) {
  return tail.size() <= text.size() && text.substr(text.size() - tail.size()) == tail;
}

// (A NUL inside a name is left alone by trimming; the field then ends there.)
bool trimmed_ok(const std::string& s) {
  if (s.find('\0') != std::string::npos) return true;
  // An empty name counts as trimmed, and testing for it first keeps front() and back() off an
  // empty string.
  return s.empty() || (!is_trim_char(s.front()) && !is_trim_char(s.back()));
}

// Splits one line and compares the result with what the text itself shows. Only leading spaces are
// skipped to find the body, so a line that begins with a tab does not count as quoted even if a
// quote follows.
void check_form(std::string_view text, RecordForm form, bool empty_is_error) {
  ControlRecord out;
  const bool ok = split_control_record(text, form, empty_is_error, out);
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  std::string_view body = text.substr(pos);
  const bool quoted = !body.empty() && body[0] == '"';

  if (ok) FUZZ_CHECK(trimmed_ok(out.first) && trimmed_ok(out.second), "names are trimmed");
  // Checked even when the split is refused, so a failure too must leave rest empty or a true tail
  // of the text.
  FUZZ_CHECK(is_suffix(text, out.rest), "the rest is the tail of the record");
  if (ok && empty_is_error) {
    FUZZ_CHECK(!out.first.empty(), "an empty name is refused");
  }
  switch (form) {
    case RecordForm::two_names: {
      // The first name needs its end (closing quote or a blank after it).
      const bool first_end = quoted ? body.find('"', 1) != std::string_view::npos
                                    : body.find(' ') != std::string_view::npos;
      // This holds in one direction only: a missing end must be refused, but an end that is
      // present does not promise success.
      if (!first_end) FUZZ_CHECK(!ok, "a first name without its end is refused");
      if (ok) {
        FUZZ_CHECK(out.second.find('"') == std::string::npos, "no quote left in the second name");
        if (quoted) {
          // For the body "a b" c, with its quotes, the closing quote is at index 4, so 3
          // characters from index 1 give a b. The check on first_end above ensures that the
          // closing quote exists.
          std::string_view inner = body.substr(1, body.find('"', 1) - 1);
          FUZZ_CHECK(out.first == trimmed(inner), "a quoted first name is its quotes' content");
        } else {
          FUZZ_CHECK(out.first.find(' ') == std::string::npos, "an unquoted name holds no blank");
        }
        if (empty_is_error) FUZZ_CHECK(!out.second.empty(), "an empty second name is refused");
      }
      break;
    }
    case RecordForm::one_name_with_keywords:
    case RecordForm::one_name_alone:
      if (!empty_is_error) FUZZ_CHECK(ok, "the one-name forms always split");
      if (form == RecordForm::one_name_alone) FUZZ_CHECK(out.rest.empty(), "the name alone has no rest");
      if (!quoted) FUZZ_CHECK(out.first.find(' ') == std::string::npos, "an unquoted name holds no blank");
      // These forms may also succeed without a closing quote, and the content is compared only
      // when there is one.
      if (quoted && body.find('"', 1) != std::string_view::npos) {
        std::string_view inner = body.substr(1, body.find('"', 1) - 1);
        FUZZ_CHECK(out.first == trimmed(inner), "a quoted name is its quotes' content");
      }
      break;
    // Quotes mean nothing in this form, only the first tab does: "bob smith", a tab and "x" give
    // the recipient "bob smith" and the rest "x". These checks do not depend on the split having
    // succeeded.
    case RecordForm::recipient: {
      FUZZ_CHECK(out.first.find('\t') == std::string::npos, "a recipient ends at the first tab");
      std::size_t tab = body.find('\t');
      FUZZ_CHECK(out.first == trimmed(body.substr(0, tab)), "the recipient is the text before the tab");
      if (tab == std::string_view::npos) FUZZ_CHECK(out.rest.empty(), "no tab, no keywords");
      else FUZZ_CHECK(out.rest == body.substr(tab + 1), "the keywords follow the tab");
      break;
    }
  }
}

// What a driver does with one record: names into a record copy, then the
// record's keywords.
void apply_to_copy(const CommandRecord& main, const ControlRecord& fields, bool with_keywords) {
  // The main record stays untouched, so it can serve as the baseline for the keyword check and for
  // the plain copy below.
  CommandRecord copy = main;
  assign_value(copy.local_file, fields.first);
  assign_value(copy.host_file, fields.second);
  if (with_keywords) apply_record_keywords(copy, fields.rest);
  check_keyword_effects(main, copy);
  if (with_keywords && fields.rest.find('(') != std::string::npos) check_paths_normalised(copy);
  if (fields.rest.find('(') == std::string::npos) {
    // Without keyword pairs the names are kept as written.
    CommandRecord plain = main;
    assign_value(plain.local_file, fields.first);
    assign_value(plain.host_file, fields.second);
    FUZZ_CHECK(same_record(copy, plain), "a record without pairs keeps its names");
  }
}

// Splits at line feeds and drops one carriage return from the end of each line. "a\r\nb" gives "a"
// and "b"; "a\n" gives only "a", since a final line feed starts no further line.
std::vector<std::string> lines_of(std::string_view data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t lf = data.find('\n', start);
    std::string line(data.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

void whole_file(std::string_view data) {
  const std::string path = scratch_file("control.txt");
  write_whole(path, data);
  CommandRecord main = zero_record();
  main.control_file.set(path);
  main.message_file.set("none");
  // The pre-pass changes main, so its state is kept here to compare the keyword effects against.
  CommandRecord before = main;
  const int prepass = control_file_prepass(main);
  // A refused keyword line ends the command; a UTF-16 file is no text.
  FUZZ_CHECK(prepass == 0 || prepass == kRefused || prepass == 20, "the pre-pass passes or refuses");
  if (prepass == 20) {
    FUZZ_CHECK(data.substr(0, 2) == "\xFF\xFE" || data.substr(0, 2) == "\xFE\xFF", "only UTF-16 is no text");
    return;
  }
  if (prepass != 0) return;
  CommandRecord counted = main;
  counted.record_count = 0;  // checked below
  check_keyword_effects(before, counted);
  // Keyword lines may name another control file or a message file; the walk
  // below reads this file and writes nowhere.
  main.control_file.set(path);
  main.message_file.set("none");

  // A UTF-8 byte order mark is dropped first, or a "file:" on the first line would not be seen as
  // a prefix and the count would be one short.
  std::vector<std::string> lines = lines_of(data.substr(0, 3) == "\xEF\xBB\xBF" ? data.substr(3) : data);
  int want_records = 0, want_file_records = 0;
  for (const std::string& l : lines) {
    // The pre-pass counts both kinds of record, while the walk below visits only "file:" lines,
    // hence the two totals.
    if (starts_with_ignore_case(l, "file:") || starts_with_ignore_case(l, "to:")) ++want_records;
    if (starts_with_ignore_case(l, "file:")) ++want_file_records;
  }
  FUZZ_CHECK(main.record_count == want_records, "record_count counts every record line");

  int visited = 0;
  int last_number = 0;
  for_each_control_record(main, "file:", RecordForm::two_names, false,
                          [&](int number, const ControlRecord& fields, const std::string& line) {
                            ++visited;
                            // Numbers must rise but may have gaps, because a line over the limit
                            // is counted among the wanted records yet never handed to this
                            // callback.
                            FUZZ_CHECK(number > last_number && number <= want_file_records,
                                       "records numbered in file order");
                            last_number = number;
                            FUZZ_CHECK(starts_with_ignore_case(line, "file:"), "a record has its prefix");
                            FUZZ_CHECK(line.size() <= kLineLimit, "an over-long line is never a record");
                            apply_to_copy(main, fields, true);
                          });
  // An upper bound rather than equality, for the same over-long lines. More visits than lines
  // would mean that the tail of a long line was read as a record of its own.
  FUZZ_CHECK(visited <= want_file_records, "no record made from a line's tail");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_fuzz_profile();
  FuzzedDataProvider in(data, size);
  // FuzzedDataProvider takes integers and booleans from the end of the input, so the text under
  // test is the front of the input, unshifted.
  const int mode = in.ConsumeIntegralInRange(0, 1);
  if (mode == 0) {
    const bool empty_is_error = in.ConsumeBool();
    // One line of the file: it holds no line feed.
    std::string text = in.ConsumeRemainingBytesAsString();
    std::erase(text, '\n');
    for (RecordForm form : {RecordForm::two_names, RecordForm::one_name_with_keywords,
                            RecordForm::one_name_alone, RecordForm::recipient})
      check_form(text, form, empty_is_error);
    ControlRecord fields;
    // Empty names are allowed in this call, so they too reach the record copy.
    if (split_control_record(text, RecordForm::two_names, false, fields))
      apply_to_copy(zero_record(), fields, true);
  } else {
    whole_file(in.ConsumeRemainingBytesAsString());
  }
  return 0;
}
