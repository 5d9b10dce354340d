#pragma once
// Where the program lives: the directory of the program file, from argv[0]
// when it holds a "/", else the first match on PATH, made absolute without
// resolving symbolic links.

#include <string>

namespace brimlet {

std::string find_program_directory(const char* argv0);
void set_program_directory(std::string directory);
const std::string& program_directory();

// Joins a local directory and a name with "/" ("/" itself stays "/").
std::string join_local(const std::string& directory, const std::string& name);

}  // namespace brimlet
