#pragma once
// The one place that decides how a transfer's received bytes reach their
// file: inside the kernel (splice: socket -> pipe -> file, copied once), or
// through the program (read, then write). Every transfer that copies is
// counted with its reason and, under TRACE(yes), said; so a slower path is
// never taken silently.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/connection.h"

namespace brimlet {

enum class CopyReason : std::uint8_t {
  tls,                  // a TLS layer: the program decrypts every byte
  converted,            // the bytes change on the way (line ends, a terminal's form)
  console,              // standard output or the console
  bounded,              // a work listing: its lines are counted against its bound
  chunked,              // an HTTP body in chunks: its framing is read between the pieces
  no_pipe,              // fall-back: the system gave no pipe of SplicePipe::kCapacity
  file_refuses_splice,  // fall-back: the file took no splice (opened to append, some file systems)
  checksum,             // CHECKSUM: the digest is computed from the bytes as they pass
};
inline constexpr std::size_t kCopyReasons = 8;

[[nodiscard]] std::string_view copy_reason_text(CopyReason reason);
// True for a kernel path given up, not one that never applied.
[[nodiscard]] bool is_fallback(CopyReason reason);

// Counts one transfer that copies, and traces it: "WHAT: copied through the
// program (REASON)".
void count_copy(CopyReason reason, std::string_view what);
[[nodiscard]] std::uint64_t copies_counted(CopyReason reason);
// Under TRACE(yes), one line with what count_copy counted in this process.
void trace_copy_counts();

// How the received bytes of one transfer into `file` go: true when through
// the kernel (then each step splices while connection.can_splice() and
// pipe.ready() hold), false when through the program. `need` is a reason of
// the caller's own to see the bytes; `what` names the transfer in the trace.
[[nodiscard]] bool choose_splice(Connection& connection, SplicePipe& pipe, std::optional<CopyReason> need,
                                 std::string_view what);

// Under TRACE(yes), how a file's bytes go out on `connection` (send_file,
// or converted line by line when `converted`).
void trace_send_path(const Connection& connection, bool converted, std::string_view what);

}  // namespace brimlet
