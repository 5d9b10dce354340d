// A proxy's answer to CONNECT, read over a socket pair: the status line and
// header lines up to the empty line. Only a well-formed 2xx opens the
// tunnel, and nothing after the empty line is taken from what follows (the
// TLS handshake of the origin comes next).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "http/http_retrieve.h"

using namespace brimlet;
using namespace brimlet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_short_limits();
  const std::string reply(reinterpret_cast<const char*>(data), size);
  int fds[2];
  preloaded_socket_pair(reply, fds);
  Connection connection{UniqueFd(fds[0])};
  int status = -1;
  const ConnectReply got = read_connect_reply(connection, 50, status);

  // The model: lines up to the first empty one, the first "HTTP/x.y ddd".
  std::size_t pos = 0;
  bool whole = false;
  std::string first;
  std::size_t used = 0;
  for (bool at_first = true;; at_first = false) {
    std::size_t lf = reply.find('\n', pos);
    if (lf == std::string::npos) break;
    std::string line = kept_line(std::string_view(reply).substr(pos, lf - pos));
    pos = lf + 1;
    if (at_first) {
      first = line;
      continue;
    }
    if (line.empty()) {
      whole = true;
      used = pos;
      break;
    }
  }
  if (got == ConnectReply::established || got == ConnectReply::refused) {
    FUZZ_CHECK(whole, "a tunnel answer is a whole header block");
    FUZZ_CHECK(status >= 100 && status <= 599, "the status is a three-digit code");
    FUZZ_CHECK((got == ConnectReply::established) == (status >= 200 && status <= 299), "only 2xx opens the tunnel");
    FUZZ_CHECK(first.size() >= 12 && (first[0] == 'H' || first[0] == 'h') && first[8] == ' ' &&
                   std::stoi(first.substr(9, 3)) == status,
               "the status comes from an HTTP status line");
    FUZZ_CHECK(unread_bytes(connection.buffered_view(), fds[0]) == reply.substr(used), "nothing after the empty line is consumed");
  } else if (got == ConnectReply::closed) {
    FUZZ_CHECK(!whole, "a whole block that ended is never taken for a closed connection");
  }
  ::close(fds[1]);
  return 0;
}
