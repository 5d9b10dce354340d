// A POP3 multi-line response: end-of-message detection and dot removal,
// fed in arbitrary pieces to scan_message_bytes and over a socket pair to
// read_message_chunk. The result must not depend on how the bytes were
// split, must match the line rule, and the reader must leave every byte
// after the end line to the next reader (in the connection's buffer or the
// socket).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pop3/message_receiver.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// The line rule: the message ends at a line that is "." alone (CR LF, or
// a bare LF from a lax server); a line beginning ".." loses one ".".
bool model(std::string_view data, std::string& text, std::size_t& used) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t lf = data.find('\n', pos);
    std::string_view line = data.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos + 1);
    if (line == ".\r\n" || line == ".\n") {
      used = pos + line.size();
      return true;
    }
    if (line.substr(0, 2) == "..") line.remove_prefix(1);
    text.append(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  used = data.size();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 64);  // for the split pieces
  const std::string stream = in.ConsumeRemainingBytesAsString();

  std::string want;
  std::size_t want_used = 0;
  const bool want_complete = model(stream, want, want_used);

  // In pieces of `piece` bytes.
  MessageScan scan;
  std::string got;
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < stream.size() && !scan.complete; pos += piece) {
    std::string_view part = std::string_view(stream).substr(pos, piece);
    std::size_t n = scan_message_bytes(scan, part, got);
    FUZZ_CHECK(n <= part.size(), "no more bytes than given");
    if (!scan.complete) FUZZ_CHECK(n == part.size(), "a piece before the end belongs to the message");
    used += n;
  }
  FUZZ_CHECK(scan.complete == want_complete, "the end line is found, wherever the pieces split it");
  if (want_complete) {
    FUZZ_CHECK(got == want, "the text is the message with its stuffing removed");
    FUZZ_CHECK(used == want_used, "the end line's LF ends the message");
  } else {
    // Text up to an unfinished last line may still be held back.
    FUZZ_CHECK(want.rfind(got, 0) == 0, "the text so far is a prefix of the message");
  }

  // Over a socket, through the connection the client reads it with.
  int fds[2];
  preloaded_socket_pair(stream, fds);
  Connection connection{UniqueFd(fds[0])};
  MessageScan sock_scan;
  std::string text, chunk;
  for (int guard = 0; guard < 1 << 20 && !sock_scan.complete; ++guard) {
    if (read_message_chunk(connection, sock_scan, chunk, 1000) != NetStatus::ok) break;
    text += chunk;
  }
  FUZZ_CHECK(sock_scan.complete == want_complete, "the connection reader finds the same end");
  if (want_complete) {
    FUZZ_CHECK(text == want, "the connection reader gives the same text");
    FUZZ_CHECK(unread_bytes(connection.buffered_view(), fds[0]) == stream.substr(want_used), "nothing after the end line is consumed");
  }
  ::close(fds[1]);
  return 0;
}
