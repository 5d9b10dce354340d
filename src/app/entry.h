#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/operation.h"
#include "front/resolve.h"

namespace brimlet {

// The words of the command line, for the help texts and the checks that
// keep them complete: each command with its synonyms, and its subcommands
// with theirs.
struct CommandWords {
  std::vector<std::string_view> names;
  std::vector<std::vector<std::string_view>> subcommands;
};
std::vector<CommandWords> command_words();

// The defaults of the subcommand an operation stands for (the protocol's
// ports, prompts and profile keys), as its Handler row holds them.
CommandDefaults command_defaults(Operation operation);
// True for a command word (any letter case) or "?": such a first argument
// is never taken for a job file.
bool is_command_word(std::string_view word);

// Where a run begins: fixes the program directory and the profile path,
// prints the usage text (no argument, "?", --help, -h, -?) or the version
// (--version, -V), or dispatches the command; returns the exit status.
int program_entry(int argc, char** argv);

// Fills the command and subcommand words from the first line of a job file:
// command(...) or cmd(...), subcommand(...), scmd(...) or sub(...).
void read_job_file(const std::string& file_name, std::string& command_word,
                   std::string& subcommand_word);

}  // namespace brimlet
