// The Date header of a message from a server, and the mbox "From " line
// made from a header block: a parsed date lies within the years 1900 to
// 9999 and reads back from its own asctime form; the "From " line is one
// line of three parts whatever the header holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "mailbox/mail_date.h"
#include "mailbox/mbox_writer.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string date = in.ConsumeRandomLengthString(120);
  const std::string block = in.ConsumeRemainingBytesAsString();

  if (auto seconds = parse_mail_date(date)) {
    FUZZ_CHECK(*seconds >= -2208988800LL && *seconds <= 253402300799LL, "a date within 1900 to 9999");
    const std::string text = asctime_utc(*seconds);
    FUZZ_CHECK(text.size() == 24, "the asctime form is 24 characters");
    FUZZ_CHECK(parse_mail_date(text) == seconds, "the asctime form reads back");
    // Any spacing, comments and letter case around it change nothing.
    FUZZ_CHECK(parse_mail_date(" (c) " + date + " (x)") == seconds || date.find('(') != std::string::npos ||
                   date.find('\\') != std::string::npos || date.size() > 190,
               "comments around the date change nothing");
  }

  const std::string line = mbox_from_line(block, 1700000000);
  FUZZ_CHECK(line.rfind("From ", 0) == 0, "the line begins with From and a blank");
  FUZZ_CHECK(line.size() > 5 + 1 + 24, "an address and a date follow");
  const std::string address = line.substr(5, line.size() - 5 - 25);
  FUZZ_CHECK(line[line.size() - 25] == ' ', "one blank before the date");
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u != 0x7f, "the address is one word of no control characters");
  }
  FUZZ_CHECK(parse_mail_date(line.substr(line.size() - 24)).has_value(), "the date part is a date");
  return 0;
}
