// The host and URL step: a HOSTFILE written as a URL gives the host (and
// for FTP and POP3 the host path and a port).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "front/host_url.h"
#include "fuzz_support.h"

using namespace brimlet;
using namespace brimlet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CommandRecord r = zero_record();
  const int family = in.ConsumeIntegralInRange(0, 2);  // FTP, POP3, HTTP
  if (family == 1) r.op_pop3 = 1;
  if (family == 2) r.op_http = 1;
  // Any 32-bit value, negative ones included, so a port outside 1 to 65535 may already be there;
  // the range check below therefore applies only when the split changed it.
  r.port = in.ConsumeIntegral<int32_t>();
  r.host.set(in.ConsumeRandomLengthString(40));
  std::string prefix = in.PickValueInArray({"", "ftp://", "FTP:", "http://", "https://", "HTTP:/", "ftp:////"});
  r.host_file.set(prefix + in.ConsumeRemainingBytesAsString());

  const CommandRecord before = r;
  split_host_url(r);
  check_fields_terminated(r);
  // A view into `before`, not `r`, since the split may rewrite r.host_file.
  const std::string_view url = before.host_file.view();

  if (url.empty()) {
    FUZZ_CHECK(same_record(r, before), "an empty HOSTFILE changes nothing");
    return 0;
  }
  const bool changed_host = r.host.view() != before.host.view();
  if (changed_host) {
    FUZZ_CHECK(r.host.view().find('/') == std::string_view::npos, "a host name holds no '/'");
    FUZZ_CHECK(r.host.view().find(':') == std::string_view::npos, "the port is cut off the host");
    FUZZ_CHECK(url.find(r.host.view()) != std::string_view::npos, "the host comes from the URL");
  }
  if (r.port != before.port) {
    FUZZ_CHECK(family != 2, "HTTP keeps the port field");
    FUZZ_CHECK(r.port >= 1 && r.port <= 65535, "a URL port is a real port");
  }
  if (family == 2) {
    FUZZ_CHECK(r.host_file.view() == url, "HTTP keeps the whole URL");
  } else {
    std::string_view path = r.host_file.view();
    if (path != url) {
      FUZZ_CHECK(!path.empty() && path[0] == '/', "the host path begins with '/'");
      FUZZ_CHECK(url.substr(url.size() - path.size()) == path, "the host path is the URL's tail");
    } else {
      FUZZ_CHECK(!changed_host && r.port == before.port, "no host without a host path");
    }
    // A host path is never split again.
    CommandRecord again = r;
    // After a split the field holds a path beginning with '/'. A second pass must leave it, the
    // host and the port as they are, so a repeated call can't take the path's first part for a
    // host.
    split_host_url(again);
    FUZZ_CHECK(same_record(again, r), "splitting twice is splitting once");
  }
  FUZZ_CHECK(r.op_http == before.op_http && r.op_pop3 == before.op_pop3, "flags kept");
  return 0;
}
