#pragma once
// Where the program lives: the directory of the program file, from argv[0]
// when it holds a "/", else the first match on PATH, made absolute without
// resolving symbolic links.

#include <string>

namespace brimlet {

std::string find_program_directory(const char* argv0);
void set_program_directory(std::string directory);
const std::string& program_directory();

// The profile in use: "brimlet.ini" beside the program when it exists (a
// portable install), otherwise the user's configuration directory,
// $XDG_CONFIG_HOME/brimlet/brimlet.ini (an absolute XDG_CONFIG_HOME only),
// by default ~/.config/brimlet/brimlet.ini.
std::string choose_profile_path(const std::string& program_directory);
// Creates the missing directories above a profile path, each 0700, so that
// DEFINE can write a configuration-directory profile. True when the
// directory exists afterwards.
bool prepare_profile_directory(const std::string& profile_path);

// Joins a local directory and a name with "/" ("/" itself stays "/").
std::string join_local(const std::string& directory, const std::string& name);

}  // namespace brimlet
