#include "front/entry.h"

#include <cstdio>

namespace brimlet {

// Placeholder until the dispatch lands.
int program_entry(int, char**) {
  std::printf("Brimlet Version 1.0c\n");
  return 0;
}

}  // namespace brimlet
