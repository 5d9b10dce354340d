#pragma once
// The keyword vocabulary: KEYWORD(value) and KEY=value pairs onto record
// fields, value storage with profile variables, and the host and local
// forms of paths. A value is stored whole or refused: an unknown keyword, a
// value longer than its field, a port that is no port are never passed
// over or cut into another name.

#include <string>
#include <string_view>
#include <vector>

#include "core/command_record.h"
#include "core/refusal.h"

namespace brimlet {

// "Invalid port (%s)." unless the text is a number from 1 to 65535
// (blanks around it allowed); `port` receives it.
Refusal parse_port(std::string_view text, std::int32_t& port);

// A size in bytes: digits, optionally followed by k, M or G (1024, 1024^2,
// 1024^3; any letter case), at least 1 and at most 2^62 bytes; blanks
// around it allowed. "Invalid size for %s (%s)." otherwise.
// PARALLEL's value: a whole number from 1 to kMaxParallel (core/parallel.h).
Refusal parse_parallel(std::string_view text, std::int32_t& sessions);
Refusal parse_size(std::string_view name, std::string_view text, std::int64_t& size);

// A whole number from `low` to `high` (blanks around it allowed): "Invalid
// value for %s (%s): a number from %d to %d." otherwise.
Refusal parse_count(std::string_view name, std::string_view text, int low, int high, std::int32_t& count);

// Seconds, whole or with up to three decimals ("2", "0.25"), from `low_ms`
// to `high_ms` milliseconds: "Invalid value for %s (%s): seconds from %s to
// %s." otherwise. `ms` receives it in milliseconds.
Refusal parse_seconds(std::string_view name, std::string_view text, int low_ms, int high_ms, std::int32_t& ms);

// The bounds of RETRIES, RETRYWAIT, CONNECTTIMEOUT and TIMEOUT.
inline constexpr int kRetriesMax = 100;
inline constexpr int kRetryWaitMaxMs = 3600 * 1000;
inline constexpr int kTimeoutMaxMs = 86400 * 1000;

// Applies one of those four by its keyword, as a keyword or a profile
// default would.
Refusal apply_retry_keyword(CommandRecord& record, std::string_view keyword, std::string_view value);

// The text a value stores: for "&name" or "$name" naming a non-empty
// profile variable (application "Brimlet"), that value; otherwise the value
// itself. Never cut.
std::string variable_value(std::string_view value);

// Stores a value (with variable substitution) whole, or refuses it and
// leaves the field as it was. `name` is what the refusal calls the value
// (its keyword); a caller that checks the result must give one.
template <std::size_t N>
Refusal assign_value(TextField<N>& field, std::string_view value, std::string_view name = {}) {
  std::string text = variable_value(value);
  if (field.try_set(text)) return {};
  return refused_value(name, text, N - 1);
}

// The TlsMode a TLS value names: "no", "yes" or "implicit" (any case, or
// their first letters); kTlsInvalid for anything else.
std::int32_t tls_mode_of(std::string_view value);
// A Choice from a yes/no value: anything but a value beginning with "n"
// is yes, as the design's flags read.
std::int32_t choice_of(std::string_view value);

// The keyword table, row by row: each row's keyword, then its synonyms.
// Everything that lists keywords (usage text, manual page, completion) is
// checked against it.
std::vector<std::vector<std::string_view>> keyword_rows();
// The row's keyword for a keyword or synonym in any letter case; empty when
// the word is not in the table.
std::string_view find_keyword(std::string_view word);
// A name of the table close to an unknown word: at most two edits away
// (one for short names), or beginning with the word (three letters or
// more); empty when none is.
std::string closest_keyword(std::string_view word);
// "Keyword %s is not valid." and, when one is close, "Did you mean %s?".
Refusal unknown_keyword(std::string_view word);

// Applies one pair by the keyword table. `value` may be changed in place.
Refusal apply_keyword(CommandRecord& record, std::string_view keyword, std::string& value);

// Applies the pairs of a control-file text up to the first refusal, then
// normalises the six path fields. The text is changed in place. The job
// file's words (command, cmd, subcommand, scmd) are taken as known and do
// nothing here.
Refusal parse_keyword_pairs(std::string& text, CommandRecord& record);

// Normalises the six path fields: local_file, local_dir, message_file and
// note_text to the local form, host_file and host_dir to the host form. The
// note is converted only when the converted text names an existing file.
void normalise_record_paths(CommandRecord& record);
void normalise_note_text(CommandRecord& record);

enum PathForm { kHostForm, kLocalForm };
// Double quotes become blanks, the text is trimmed; the host form turns "\"
// into "/", and so does the local form on Linux. Never longer than before.
void normalise_path(std::string& text, PathForm form);
template <std::size_t N>
void normalise_path(TextField<N>& field, PathForm form) {
  if (field.is_default()) return;
  std::string s = field.str();
  normalise_path(s, form);
  field.set(s);
}

}  // namespace brimlet
