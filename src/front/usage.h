#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// The ident line and the usage table, one entry per line, without line ends.
const char* ident_line();
const std::vector<std::string>& usage_lines();
// The keywords (each as the keyword table names it) that a subcommand
// takes: those every command takes (MESSAGEFILE, the retries and time-outs)
// and those of the usage lines that name the subcommand.
// `command` and `subcommand` are the first words of their tables' rows
// ("FTP", "SENDALL"). The bash completion offers the same.
std::vector<std::string_view> keywords_taken(std::string_view command, std::string_view subcommand);
// The lines after the table: the KEY=value spelling, the flags, and the
// profile in use.
std::vector<std::string> usage_notes(const std::string& profile_path);
// The build's version (the CMake project version).
const char* version_text();

}  // namespace brimlet
