// The mail file from a server's message: "From " escaping of a received
// message, the From header's value, and the mail file taking a whole
// message or nothing (a message undone leaves the file as it was).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "mail/mail_file.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos + 1);
    if (line.substr(0, 5) == "From ") out += '>';
    out.append(line);
    pos += line.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string existing = in.ConsumeRandomLengthString(200);
  const bool keep = in.ConsumeBool();
  const std::string message = in.ConsumeRemainingBytesAsString();

  const std::string work = scratch_file("work.not");
  write_whole(work, message);
  std::string from = "unchanged";
  if (find_header_value(work, "from", from, 200) == 1) {
    FUZZ_CHECK(from.find('\n') == std::string::npos && from.size() < 200, "one line of the header");
    FUZZ_CHECK(message.find(from) != std::string::npos, "the value is the sender's text, literally");
  }
  FUZZ_CHECK(escape_from_lines(work) == 1, "escaping succeeds");
  FUZZ_CHECK(read_whole(work) == escaped(message), "only lines beginning \"From \" change, by one \">\"");

  const std::string mail = scratch_file("mail.txt");
  write_whole(mail, existing);
  {
    MailSink sink;
    FUZZ_CHECK(sink.open(mail) == 0, "the mail file opens");
    sink.begin();
    FUZZ_CHECK(append_file(work, sink) == 1, "the message is appended");
    if (keep) {
      FUZZ_CHECK(sink.keep(false), "the message is kept");
    } else {
      sink.undo();
    }
  }
  const std::string after = read_whole(mail);
  FUZZ_CHECK(after == (keep ? existing + escaped(message) : existing), "a whole message or nothing");
  return 0;
}
