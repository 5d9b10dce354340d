// Proxy texts and no_proxy lists as a user's environment holds them: any
// text parses or is refused, and a list covers what it names.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "support/proxy_env.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string host = in.ConsumeRandomLengthString(300);
  const int port = in.ConsumeIntegralInRange(0, 70000);
  const std::string list = in.ConsumeRemainingBytesAsString();
  ProxyUrl proxy_url;
  if (parse_proxy(list, ProxyUrl::Kind::http, proxy_url)) {
    FUZZ_CHECK(!proxy_url.host.empty(), "a proxy has a host");
    FUZZ_CHECK(proxy_url.port >= 0 && proxy_url.port <= 65535, "its port is a port");
  }
  const bool covered = no_proxy_covers(list, host, port);
  FUZZ_CHECK(no_proxy_covers(list + ",*", host, port), "* covers every host");
  if (covered) FUZZ_CHECK(no_proxy_covers("x.invalid," + list, host, port), "more entries cover no less");
  return 0;
}
