#pragma once
// Parameter resolution: fills the record from the operation defaults, the
// keyword arguments, the control file, the profile and finally the console.

#include <cstddef>
#include <string>

#include "front/command_record.h"

namespace brimlet {

// 0 when the record is complete, 20 when the control file cannot be read,
// 2 when a prompt was ended with Escape (or the input ended), 5 when a
// value the user gave (argument, control-file keyword line, profile value,
// answer) is refused, 112 for a HOSTFILE URL whose port is no port, 77 when
// the typed message text could not be stored. Refusals are said with
// say_text, before the message destination takes over.
int resolve_parameters(CommandRecord& record, int argc, char** argv);

// One answer typed at the console into `buffer`, read to the end of its
// line. echo 1 shows what is typed, echo 0 a "*" for each character. An
// answer "&name" or "$name" naming a profile variable becomes its value.
// 0; 2 after Escape or at the end of input; 5 when the answer (or the
// variable's value) is longer than capacity - 1 bytes.
int read_console_line(std::string& buffer, std::size_t capacity, int echo);

// A mail text typed at the console: a first line naming an existing file
// puts that name in `buffer`; otherwise the lines up to one holding only "."
// (each taken whole) go into a private temporary file whose name `buffer`
// receives. 0, 2 after Escape, 5 when the file name is longer than
// capacity - 1, or 77 with "Error opening local file (%s)." when the file
// cannot be created.
int read_message_text(std::string& buffer, std::size_t capacity, const char* destination);

// The temporary message text file this run created ("" when none). The
// EMAIL SEND handler removes exactly this file after the send; it is also
// removed when the process ends normally.
const std::string& typed_message_file();
void remove_typed_message_file();

}  // namespace brimlet
