/*
 * Prints that a command is not available and returns kNotAvailable, so one call gives both message
 * and result.
 */
#include "front/pending.h"

#include <cstdio>

namespace brimlet {

int not_available(const char* command) {
  std::printf("%s is not available in this build.", command);
  return kNotAvailable;
}

}  // namespace brimlet
