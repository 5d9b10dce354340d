#pragma once
// What one FTP run holds beside the record: the control connection and the
// block every data transfer moves its bytes through (reused, so many small
// files cost no fresh buffers).

#include <vector>

#include "net/connection.h"

namespace brimlet {

struct FtpSession {
  Connection control;
  std::vector<char> block;
};

}  // namespace brimlet
