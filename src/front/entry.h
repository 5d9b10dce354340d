#pragma once

#include <string>

namespace brimlet {

// Where a run begins: fixes the program directory and the profile path,
// prints the usage text or dispatches the command; returns the exit status.
int program_entry(int argc, char** argv);

// The command's result (before it becomes an exit status).
int dispatch_command(int argc, char** argv);

// Fills the command and subcommand words from the first line of a job file:
// command(...) or cmd(...), subcommand(...), scmd(...) or sub(...).
void read_job_file(const std::string& file_name, std::string& command_word,
                   std::string& subcommand_word);

}  // namespace brimlet
