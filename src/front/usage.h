#pragma once

#include <string>
#include <vector>

namespace brimlet {

// The ident line and the usage table, one entry per line, without line ends.
const char* ident_line();
const std::vector<std::string>& usage_lines();
// The lines after the table: the KEY=value spelling, the flags, and the
// profile in use.
std::vector<std::string> usage_notes(const std::string& profile_path);
// The build's version (the CMake project version).
const char* version_text();

}  // namespace brimlet
