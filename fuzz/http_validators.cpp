// What a resumed or conditional HTTP retrieval reads from a server: the
// Content-Range, HTTP dates, and the validator taken from a partial file's
// record (which a request line carries).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "http/http_retrieve.h"
#include "http/http_url.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ContentRange range;
  if (parse_content_range(in.ConsumeRandomLengthString(80), range)) {
    // A negative `first` stands for an unsatisfied range and a negative `total` for an unknown
    // length; both at once fail. For bytes 0-4/10 the checks want 0 <= 4 and 4 < 10, and a last
    // byte of 10 would lie outside.
    FUZZ_CHECK(range.first < 0 || (range.first <= range.last), "first byte before the last");
    FUZZ_CHECK(range.total < 0 || range.last < range.total, "the range lies within the file");
    FUZZ_CHECK(range.first >= 0 || range.total >= 0, "an unsatisfied range names the length");
  }
  const std::int64_t t = http_date_seconds(in.ConsumeRandomLengthString(60));
  // Seconds are compared, not texts, since the input may write the same date differently from
  // http_date_text.
  if (t >= 0) FUZZ_CHECK(http_date_seconds(http_date_text(t)) == t, "a date reads back from its own text");
  const std::string source = in.ConsumeRandomLengthString(80);
  HttpResponse response;
  response.etag = in.ConsumeRandomLengthString(60);
  response.last_modified = in.ConsumeRandomLengthString(60);
  // The etag and the date are arbitrary bytes and may hold CR or LF, so a break has to be gone by
  // the time the validator is read back.
  const std::string record = http_resume_record(source, response);
  const std::string validator = http_resume_validator(record, source);
  FUZZ_CHECK(validator.find_first_of("\r\n") == std::string::npos, "a validator holds no line break");
  const std::string any = http_resume_validator(in.ConsumeRemainingBytesAsString(), source);
  FUZZ_CHECK(any.find_first_of("\r\n") == std::string::npos, "no record gives a line break");
  return 0;
}
