// MLSD and MLST fact lines and the UTC times of MDTM and modify facts: an
// entry is one bare name of this directory, and a time read back from its
// own text is the same time.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "ftp/listing.h"
#include "fuzz_support.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string stamp = in.ConsumeRandomLengthString(40);
  const std::int64_t t = utc_fact_time(stamp);
  if (t >= 0) {
    FUZZ_CHECK(utc_fact_time(utc_fact_text(t)) == t, "a time reads back from its own text");
    FUZZ_CHECK(utc_fact_text(t).size() == 14, "fourteen digits");
  }
  const std::string line = in.ConsumeRemainingBytesAsString();
  ListedEntry e;
  if (parse_mlsd_line(line, e)) {
    FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != "..", "a name of an entry");
    FUZZ_CHECK(e.name.find('/') == std::string::npos, "a bare name, never a path");
    FUZZ_CHECK(line.size() > e.name.size() && line.compare(line.size() - e.name.size(), e.name.size(), e.name) == 0,
               "the name ends the line");
    FUZZ_CHECK(e.size >= -1, "a size or none");
    FUZZ_CHECK(e.modify < 0 || e.local_time.size() == 15, "an exact time has its local time string");
  }
  return 0;
}
