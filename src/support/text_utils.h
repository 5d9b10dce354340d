#pragma once
// Small text functions shared by every subsystem. They work in place on the
// caller's text and never make it longer. Letter case is ASCII only.

#include <initializer_list>
#include <string>
#include <string_view>

namespace brimlet {

// Removes spaces, tabs and line feeds at both ends (a CR is kept).
std::string& trim_text(std::string& text);
std::string trimmed(std::string_view text);
// Replaces every `old_char` by `new_char`; a NUL `new_char` removes them.
std::string& replace_all(std::string& text, char old_char, char new_char);
std::string& to_lower_ascii(std::string& text);
std::string& to_upper_ascii(std::string& text);
std::string lower_ascii(std::string_view text);
// Position of the last `c` in `text`, -1 when absent.
int last_index_of(char c, std::string_view text);
// Copies the n-th word (from 1) into `output`; see the word rules in the .cpp.
void word_at(std::string_view text, std::string& output, int n);
// Case-insensitive (ASCII) equality and prefix test.
bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);
// True when `word` equals one of `choices` (ASCII, without regard to
// case); false for an empty list.
bool equals_any_ignore_case(std::string_view word, std::initializer_list<std::string_view> choices);

// The profile's password shift. Fixed once profiles exist: changing it makes
// every stored password unreadable.
inline constexpr unsigned char kScrambleShift = 7;
std::string& scramble_text(std::string& text);
std::string& unscramble_text(std::string& text);

// Leading white space, optional sign, digits up to the first other character;
// no digits give 0 (C's atoi without its undefined overflow).
long long decimal_value(std::string_view text);
int decimal_int(std::string_view text);

// True when the text holds a CR or LF (it would end a command or header line).
bool has_line_break(std::string_view text);

// Text from a server made safe to show: control characters other than tab
// become '?'.
std::string shown_text(std::string_view text);

}  // namespace brimlet
