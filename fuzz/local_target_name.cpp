// Local names derived from a host path or URL: one literal name inside its
// directory, whatever the server or the URL says.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "core/target_names.h"
#include "fuzz_support.h"

using namespace brimlet;
using namespace brimlet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CommandRecord r = zero_record();
  if (in.ConsumeBool()) r.local_dir.set(scratch_dir());
  std::string host_path = in.ConsumeRemainingBytesAsString();

  std::string name;
  const bool ok = local_target_name(r.local_dir.view(), name, host_path);
  if (ok) {
    FUZZ_CHECK(is_safe_local_name(name), "a derived name is one plain name");
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos,
               "a derived name holds no separator");
    FUZZ_CHECK(name != "." && name != ".." && !name.empty(), "a derived name is a file in its directory");
    for (char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 && c != 127, "no control character");
    FUZZ_CHECK(name.size() <= 255, "a derived name fits the file system");
  }
  // The name comes from the last path element only.
  std::size_t slash = host_path.rfind('/');
  std::string last = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  std::size_t first = last.find_first_not_of('.');
  std::string want = first == std::string::npos ? "index.htm" : last.substr(first);
  if (ok && want.size() <= 255) FUZZ_CHECK(name == want, "the last element without leading dots");
  if (!ok) FUZZ_CHECK(!is_safe_local_name(want), "only an unsafe name is refused");
  return 0;
}
