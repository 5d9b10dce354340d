// The .netrc reader: any text parses, and a lookup gives an entry of the
// host asked for or the default one.
#include <string>

#include "fuzz_support.h"
#include "support/netrc.h"
#include "support/text_utils.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Netrc netrc = parse_netrc(text);
  for (const NetrcEntry& e : netrc.entries) {
    if (e.is_default && !e.machine.empty()) __builtin_trap();
    if (e.login.size() > size || e.password.size() > size) __builtin_trap();
  }
  for (const char* host : {"a", "example.org", ""}) {
    const NetrcEntry* e = netrc_match(netrc, host, 21, "");
    if (e && !e->is_default && !equals_ignore_case(e->machine, host)) __builtin_trap();
    if (e && e->port != 0 && e->port != 21) __builtin_trap();
  }
  return 0;
}
