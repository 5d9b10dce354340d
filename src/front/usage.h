#pragma once

#include <string>
#include <vector>

namespace brimlet {

// The ident line and the usage table, one entry per line, without line ends.
const char* ident_line();
const std::vector<std::string>& usage_lines();

}  // namespace brimlet
