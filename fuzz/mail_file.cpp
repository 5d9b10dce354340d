// The CR LF mail file from a server's message: bare LF line ends get their
// CR whatever the chunking, HEADERS(y) keeps whole lines of the header
// block only, and the mail file takes a whole message or nothing (a
// message undone leaves the file as it was).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mailbox/mail_file.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// The reference result for CrlfLines, computed with the entire text in view: "a\nb\r\n" becomes
// "a\r\nb\r\n", and a CR without an LF is left alone.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// The cuts are piece lengths, not offsets. Ten bytes with cuts 4, 0, 64 are fed as 4, 0 and 6
// bytes, then an empty rest, so empty pieces are exercised too.
template <class F>
void in_chunks(std::string_view text, const std::vector<std::size_t>& cuts, F feed) {
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    // Capping at what is left keeps the position within the text, which substr requires.
    std::size_t n = std::min(c, text.size() - at);
    feed(text.substr(at, n));
    at += n;
  }
  feed(text.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string existing = in.ConsumeRandomLengthString(200);
  const bool keep = in.ConsumeBool();
  std::vector<std::size_t> cuts;
  for (int i = in.ConsumeIntegralInRange(0, 8); i > 0; --i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string message = in.ConsumeRemainingBytesAsString();

  std::string whole, chunked;
  // Two objects, because each carries state between feeds: a CR ending one piece must still count
  // when the next begins with LF.
  CrlfLines a, b;
  a.feed(message, whole);
  in_chunks(message, cuts, [&](std::string_view piece) { b.feed(piece, chunked); });
  FUZZ_CHECK(whole == with_crlf(message), "every bare LF gets its CR, nothing else changes");
  FUZZ_CHECK(chunked == whole, "the same whatever the chunks");

  std::string selected, selected_chunked;
  HeaderSelector s1, s2;
  s1.feed(message, selected);
  // The size is an arbitrary number that must come back in the last line; "Bytes: 42" and its CR
  // LF make the 11 characters compared below.
  s1.finish(42, selected);
  in_chunks(message, cuts, [&](std::string_view piece) { s2.feed(piece, selected_chunked); });
  s2.finish(42, selected_chunked);
  FUZZ_CHECK(selected == selected_chunked, "the chosen lines do not depend on the chunks");
  FUZZ_CHECK(selected.size() >= 11 && selected.compare(selected.size() - 11, 11, "Bytes: 42\r\n") == 0,
             "the size ends the lines");
  for (std::size_t at = 0; at < selected.size();) {
    std::size_t end = selected.find("\r\n", at);
    FUZZ_CHECK(end != std::string::npos, "every line ends CR LF");
    const std::string line = selected.substr(at, end - at);
    // The search above stops only at CR LF, so a bare LF inside a line would show up here.
    FUZZ_CHECK(line.find('\n') == std::string::npos, "one line is one line");
    // Lines that reach the limit are not compared with the message, nor are those beginning
    // "Bytes: ", since the size line is not message text.
    if (line.size() < HeaderSelector::kLineLimit && line.rfind("Bytes: ", 0) != 0)
      FUZZ_CHECK(message.find(line) != std::string::npos, "a kept line is the message's own text");
    at = end + 2;
  }

  const std::string mail = scratch_file("mail.txt");
  // Gives the file known content first, so that both outcomes can be compared with it at the end.
  write_whole(mail, existing);
  {
    // The inner block destroys the sink before the file is read back.
    MailSink sink;
    FUZZ_CHECK(sink.open(mail) == 0, "the mail file opens");
    sink.begin();
    FUZZ_CHECK(sink.write(whole), "the message is written");
    if (keep) {
      FUZZ_CHECK(sink.keep(false), "the message is kept");
      FUZZ_CHECK(sink.sync_kept() == 0, "and made durable");
    } else {
      sink.undo();
    }
  }
  // The converted text is expected here, not the raw message, because that is what was written to
  // the sink.
  FUZZ_CHECK(read_whole(mail) == (keep ? existing + whole : existing), "a whole message or nothing");
  return 0;
}
