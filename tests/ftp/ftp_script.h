#pragma once
// Script lines most FTP cases share: the test logon, binary type, a PORT
// from the loopback address.
#include <string>

#include "harness/peer.h"

namespace brimlet::test {

inline const std::string kLogon =
    "S: 220 ready\nC: user anon\nS: 331 password please\nC: pass s3cret\nS: 230 logged in\n";
inline const std::string kTypeI = "C: type i\nS: 200 Type set to I\n";
inline const std::string kPort = "C: PORT 127,000,000,001,*\nS: 200 PORT command successful\n";

}  // namespace brimlet::test
