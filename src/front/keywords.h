#pragma once
// The keyword vocabulary: KEYWORD(value) pairs onto record fields, value
// storage with profile variables, and the host and local forms of paths.

#include <initializer_list>
#include <string>
#include <string_view>

#include "front/command_record.h"

namespace brimlet {

// 0 when `word` equals one of the synonyms (ASCII, without regard to case),
// non-zero otherwise (also for an empty list).
int matches_any(std::string_view word, std::initializer_list<std::string_view> synonyms);

// The text a value stores: for "&name" or "$name" naming a non-empty profile
// variable (application "Brimlet"), that value cut to capacity - 2;
// otherwise the value itself cut to capacity - 1.
std::string variable_value(std::string_view value, std::size_t capacity);

template <std::size_t N>
void assign_value(TextField<N>& field, std::string_view value) {
  field.set(variable_value(value, N));
}

// The TlsMode a TLS value names: "no", "yes" or "implicit" (any case, or
// their first letters); kTlsInvalid for anything else.
std::int32_t tls_mode_of(std::string_view value);
// A Choice from a yes/no value: anything but a value beginning with "n"
// is yes, as the design's flags read.
std::int32_t choice_of(std::string_view value);

// Applies one pair by the keyword table; 1 when the keyword is known.
// `value` may be changed in place.
int apply_keyword(CommandRecord& record, std::string_view keyword, std::string& value);

// Applies every pair of a control-file text, then normalises the six path
// fields. The text is changed in place.
void parse_keyword_pairs(std::string& text, CommandRecord& record);

// Normalises the six path fields: local_file, local_dir, message_file and
// note_text to the local form, host_file and host_dir to the host form. The
// note is converted only when the converted text names an existing file.
void normalise_record_paths(CommandRecord& record);
void normalise_note_text(CommandRecord& record);

// The command-line pairs: argument vector elements from the fourth on.
void apply_command_line_pairs(CommandRecord& record, int argc, char** argv);

enum PathForm : int { kHostForm = 0, kLocalForm = 1 };
// Double quotes become blanks, the text is trimmed; the host form turns "\"
// into "/", and so does the local form on Linux.
void normalise_path(std::string& text, int form);
template <std::size_t N>
void normalise_path(TextField<N>& field, int form) {
  std::string s = field.str();
  normalise_path(s, form);
  field.set(s);
}

}  // namespace brimlet
