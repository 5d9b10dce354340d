#pragma once

namespace brimlet {

// DEFINE: stores one default, password or variable in the profile. Element
// 2 of the vector is the subcommand, elements 3 and 4 its arguments. 0, 5
// for missing or unusable arguments, 10 for an unknown subcommand, 30 when
// the profile could not be written.
int run_define(int argc, char** argv);

}  // namespace brimlet
