#pragma once

namespace brimlet {

// Where a run begins: fixes the program directory and the profile path,
// prints the usage text or dispatches the command; returns the exit status.
int program_entry(int argc, char** argv);

}  // namespace brimlet
