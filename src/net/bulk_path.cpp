/*
 * Chooses between splicing and copying for received bytes, and keeps a process-wide tally of the
 * copies. choose_splice settles on a reason or on none; a reason goes to count_copy, which counts
 * even when tracing is off. trace_copy_counts reads the tally back. The numeric value of a
 * CopyReason indexes both the counters and the texts.
 */
#include "net/bulk_path.h"

#include <atomic>
#include <iterator>
#include <string>

#include "support/trace.h"

namespace brimlet {

namespace {

// Relaxed atomic counters suffice for concurrent transfers, since no other data is published
// through them.
std::array<std::atomic<std::uint64_t>, kCopyReasons> g_copies{};

// Must follow the order of CopyReason; the assertion below checks the number of texts, not their
// order.
constexpr std::string_view kReasonText[] = {
    "TLS", "converted", "console", "a listing within its bound", "chunked", "no pipe", "the file takes no splice",
    "checksum",
};
// One text for each reason: a reason added without its text fails here.
static_assert(std::size(kReasonText) == kCopyReasons);

}  // namespace

std::string_view copy_reason_text(CopyReason reason) { return kReasonText[static_cast<std::size_t>(reason)]; }

bool is_fallback(CopyReason reason) {
  return reason == CopyReason::no_pipe || reason == CopyReason::file_refuses_splice;
}

void count_copy(CopyReason reason, std::string_view what) {
  g_copies[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  if (!tracing()) return;
  std::string line(what);
  line += is_fallback(reason) ? ": fall-back, copied through the program (" : ": copied through the program (";
  line += copy_reason_text(reason);
  line += ")";
  trace_line(line);
}

std::uint64_t copies_counted(CopyReason reason) {
  return g_copies[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
}

void trace_copy_counts() {
  if (!tracing()) return;
  std::uint64_t fallbacks = 0;
  std::string detail;
  for (std::size_t i = 0; i < kCopyReasons; ++i) {
    const auto reason = static_cast<CopyReason>(i);
    const std::uint64_t n = copies_counted(reason);
    if (n == 0) continue;
    if (is_fallback(reason)) fallbacks += n;
    // Three TLS copies and two without a pipe give "fall-backs 2 (TLS 3, no pipe 2)".
    detail += detail.empty() ? " (" : ", ";
    detail += std::string(copy_reason_text(reason)) + " " + std::to_string(n);
  }
  if (!detail.empty()) detail += ")";
  trace_line("fall-backs " + std::to_string(fallbacks) + detail);
}

bool choose_splice(Connection& connection, SplicePipe& pipe, std::optional<CopyReason> need, std::string_view what) {
  std::optional<CopyReason> reason = need;
  // The order decides what is counted: the caller's need first, then TLS, and the pipe last, so a
  // transfer that could not splice anyway is not counted as a fall-back.
  if (!reason && !connection.is_plain()) reason = CopyReason::tls;
  if (!reason && !pipe.ready()) reason = CopyReason::no_pipe;
  if (reason) {
    count_copy(*reason, what);
    return false;
  }
  if (tracing()) trace_line(std::string(what) + ": spliced");
  return true;
}

void trace_send_path(const Connection& connection, bool converted, std::string_view what) {
  if (!tracing()) return;
  std::string line(what);
  if (converted)
    line += ": sent converted, through the program";
  else if (connection.is_plain())
    line += ": sent by read and send, " + std::to_string(Connection::kSendBlock / 1024) + " KiB at a time";
  else
    line += ": sent through TLS";
  trace_line(line);
}

}  // namespace brimlet
