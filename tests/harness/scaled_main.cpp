// Test driver: the product's entry with every network wait scaled, so the
// time-out paths run in a fraction of their design length. The first
// argument is "--time-scale=X"; the rest is the ordinary command line, with
// argv[0] kept so the program directory is this file's.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/entry.h"
#include "net/limits.h"

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  if (argc > 1 && std::strncmp(argv[1], "--time-scale=", 13) == 0) {
    brimlet::set_time_scale(std::strtod(argv[1] + 13, nullptr));
    args.erase(args.begin() + 1);
  }
  args.push_back(nullptr);
  return brimlet::program_entry(static_cast<int>(args.size() - 1), args.data());
}
