// A message from a server turned into an mbox entry, in pieces of random
// sizes and with a random header limit: the entry is one "From " line, the
// message with LF line ends and every ">*From " line escaped once, and an
// empty line; read back (one ">" off each escaped line) it is the message,
// and nothing depends on how the message was split.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "mailbox/mbox_writer.h"

using namespace brimlet;

namespace {

bool escaped_from(std::string_view line) {
  std::size_t q = line.find_first_not_of('>');
  return q != std::string_view::npos && q > 0 && line.substr(q, 5) == "From ";
}

std::string lf_text(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    out.push_back(message[i]);
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::size_t max_piece = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  const std::string message = in.ConsumeRemainingBytesAsString();

  std::string whole;
  {
    MboxFormatter f(1700000000, limit);
    f.feed(message, whole);
    f.finish(whole);
  }
  std::string pieces;
  {
    MboxFormatter f(1700000000, limit);
    std::size_t at = 0, step = 0;
    while (at < message.size()) {
      std::size_t n = std::min(message.size() - at, 1 + (step++ * 7 + message.size()) % max_piece);
      f.feed(std::string_view(message).substr(at, n), pieces);
      at += n;
    }
    f.finish(pieces);
  }
  // The From line can differ only where the header block crossed the limit
  // at a different point; the limit counts whole lines, so it cannot.
  FUZZ_CHECK(whole == pieces, "the entry does not depend on the pieces");

  FUZZ_CHECK(whole.rfind("From ", 0) == 0, "the entry begins with its From line");
  const std::size_t first = whole.find('\n');
  std::string_view text = std::string_view(whole).substr(first + 1);
  FUZZ_CHECK(!text.empty() && text.back() == '\n', "an empty line ends the entry");
  text.remove_suffix(1);
  std::string back;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t length = (nl == std::string_view::npos ? text.size() : nl + 1) - at;
    std::string_view line = text.substr(at, length);
    at += length;
    FUZZ_CHECK(line.substr(0, 5) != "From ", "no line of the message reads as a From line");
    if (escaped_from(line)) line.remove_prefix(1);
    back.append(line);
  }
  FUZZ_CHECK(back == lf_text(message), "read back, the entry is the message");
  return 0;
}
