// A chunked body as a server sends it, after a fixed header block, read by
// http_receive over a socket pair. What is stored must be exactly the
// chunks' data when the framing is whole, and nothing when it is broken or
// cut off (the user's file is only ever replaced by a whole body).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "http/http_retrieve.h"
#include "net/connection.h"
#include "platform/retrieval_target.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// The decoding rule: hex size (extension after ";"), the data, an empty
// line; size 0 ends the chunks, trailer lines up to an empty one end the
// body. False when the framing breaks, the trailer is beyond its bounds or
// the data ends first.
bool decode(std::string_view data, std::string& body) {
  std::size_t pos = 0;
  auto line = [&](std::string& out) {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    out = kept_line(data.substr(pos, lf - pos));
    pos = lf + 1;
    return true;
  };
  std::string l;
  for (;;) {
    if (!line(l)) return false;
    std::string size_text = trimmed(std::string_view(l).substr(0, l.find(';')));
    if (size_text.empty() || size_text.size() > 15 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    const unsigned long long size = std::stoull(size_text, nullptr, 16);
    if (size == 0) break;
    if (data.size() - pos < size) return false;
    body.append(data.substr(pos, size));
    pos += size;
    if (!line(l) || !l.empty()) return false;
  }
  // Trailer lines: at most 100 before the empty one, 64 KiB with it.
  const std::size_t trailer = pos;
  for (int lines = 0;; ++lines) {
    if (!line(l) || pos - trailer > 64 * 1024) return false;
    if (l.empty()) return true;
    if (lines == 100) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_short_limits();
  const std::string chunks(reinterpret_cast<const char*>(data), size);
  int fds[2];
  preloaded_socket_pair("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, fds);
  Connection connection{UniqueFd(fds[0])};
  CommandRecord r = zero_record();
  r.message_file.set("none");
  r.host_file.set("http://example.test/file");
  r.operation = Operation::http_retrieve;
  const std::string path = scratch_file("chunked");
  ::unlink(path.c_str());
  RetrievalTarget target;
  FUZZ_CHECK(target.open(path) == 0, "the target opens");
  HttpResponse got;
  const int rc = http_receive(connection, r, target, path, got);
  if (rc == 0) FUZZ_CHECK(target.commit(), "a whole body is stored");
  else target.abort();
  ::close(fds[1]);

  std::string want;
  const bool whole = decode(chunks, want);
  if (whole) {
    FUZZ_CHECK(rc == 0, "whole framing is read");
    FUZZ_CHECK(read_whole(path) == want, "the stored body is the chunks' data");
  } else {
    FUZZ_CHECK(rc != 0, "broken or cut-off framing is a failure");
    FUZZ_CHECK(::access(path.c_str(), F_OK) != 0, "and leaves no file");
  }
  return 0;
}
