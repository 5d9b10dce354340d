// FTP replies as the server sends them, read by ftp_command over a socket
// pair: one-line and multi-line replies, lines split or cut off. The
// reply is the closing line, and not one byte after it is taken from the
// next reader (the next reply belongs to the next command).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ftp/ftp_client.h"
#include "fuzz_support.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// The reply rule: a fourth character "-" opens a multi-line reply that ends
// with the first line beginning with its code and a blank, or holding the
// code alone. `used` is the bytes up to the closing line's LF. A reply of
// more than 1 MiB or 10,000 lines is none.
bool model_reply(std::string_view data, std::string& reply, std::size_t& used) {
  std::size_t pos = 0;
  std::string code;
  for (std::size_t lines = 1;; ++lines) {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos || lf >= 1024 * 1024 || lines > 10000) return false;
    reply = kept_line(data.substr(pos, lf - pos));
    pos = lf + 1;
    if (code.empty()) {
      if (reply.size() < 4 || reply[3] != '-') break;
      code = reply.substr(0, 3) + " ";
    } else if (reply.compare(0, 4, code) == 0 || reply == code.substr(0, 3)) {
      break;
    }
  }
  used = pos;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_short_limits();
  FuzzedDataProvider in(data, size);
  std::string command = in.ConsumeRandomLengthString(250);
  const std::string server = in.ConsumeRemainingBytesAsString();

  int fds[2];
  preloaded_socket_pair(server, fds);

  CommandRecord r = zero_record();
  r.message_file.set("none");
  FtpSession session;
  session.control = Connection(UniqueFd(fds[0]));
  std::string reply;
  const int result = ftp_command(session, r, reply, command);

  // What went out: the command whole with CR LF, or nothing at all.
  const std::string wire = unread_bytes({}, fds[1]);
  const bool sendable = command.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
                        command.size() + 1 <= kMaxCommandLine;
  if (!sendable) {
    FUZZ_CHECK(result == kCommandRefused && wire.empty(), "a command with a line break is never sent");
  } else {
    FUZZ_CHECK(wire == command + "\r\n", "the command goes out whole, ended by CR LF");
    std::string want;
    std::size_t used = 0;
    const bool whole = model_reply(server, want, used);
    FUZZ_CHECK((result == kReplied) == whole, "a reply when one arrived whole");
    if (whole) {
      FUZZ_CHECK(reply == want, "the reply is the closing line");
      FUZZ_CHECK(unread_bytes(session.control.buffered_view(), fds[0]) == server.substr(used), "nothing after the reply is consumed");
    }
  }
  ::close(fds[1]);
  return 0;
}
