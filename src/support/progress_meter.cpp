/*
 * Builds and redraws one progress line on a terminal. advance() takes the byte total so far,
 * passes a redraw gate, has line() assemble the parts and hands the result to the Reporter. The
 * batch position comes from thread-local values that BatchPosition sets and puts back, while the
 * gate is shared between threads, so parallel transfers draw on one redraw budget.
 */
#include "support/progress_meter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "support/messages.h"

namespace brimlet {

namespace {

// A count of 0 means no batch, and line() then leaves out its file part.
thread_local int t_number = 0;
thread_local int t_count = 0;

// One terminal line for the whole run, whichever thread draws it.
std::mutex g_draw_mutex;
TransferMeter::Clock::time_point g_last_draw{};

// Rounds up, so 0.2 seconds left still shows as 0:01; 3725 seconds give 1:02:05.
std::string duration_text(double seconds) {
  const auto total = static_cast<long long>(std::ceil(seconds));
  if (total >= 3600) return format_text("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return format_text("%lld:%02lld", total / 60, total % 60);
}

// The terminal's width less one, so the line never wraps.
std::size_t line_limit() {
  winsize size{};
  // A failed query or a reported width of 20 columns or less falls back to 79.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col - 1u;
  return 79;
}

}  // namespace

// The values found are kept so that a nested position can put them back; nested ones must end in
// reverse order, on the thread that made them.
BatchPosition::BatchPosition(int number, int count) : outer_number_(t_number), outer_count_(t_count) {
  t_number = number;
  t_count = count;
}

BatchPosition::~BatchPosition() {
  t_number = outer_number_;
  t_count = outer_count_;
}

std::string byte_text(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so 2048 TiB stays in TiB; 1536 bytes become 1.5 KiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return format_text("%.0f B", bytes);
  return format_text("%.1f %s", bytes, kUnits[unit]);
}

TransferMeter::TransferMeter(const Reporter& to, std::int64_t size, TextOf text_of)
    : to_(to), size_(size), text_of_(std::move(text_of)),
      terminal_(to.kind() == Destination::console && to.shows_progress() && progress_on_terminal()),
      started_(Clock::now()) {}

std::string TransferMeter::line(const std::string& text, std::int64_t bytes, std::int64_t size,
                                std::chrono::milliseconds elapsed, int number, int count, std::size_t limit) {
  std::string file, percent, moved, whole, rate, left;
  if (count > 0) file = format_text("file %d of %d", number, count);
  if (size >= 0 && text.find('%') == std::string::npos)
    percent = format_text("%.0f%%", size == 0 ? 100.0 : static_cast<double>(bytes) * 100.0 / static_cast<double>(size));
  moved = byte_text(static_cast<double>(bytes));
  if (size >= 0) whole = " of " + byte_text(static_cast<double>(size));
  const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
  if (seconds > 0 && bytes > 0) {
    const double per_second = static_cast<double>(bytes) / seconds;
    rate = byte_text(per_second) + "/s";
    // This test also drops the time left when the size is unknown (negative) or already exceeded.
    // With 1 MiB of 4 MiB moved in 2 seconds, the rate is 512.0 KiB/s and 0:06 is left.
    if (size >= bytes) left = duration_text(static_cast<double>(size - bytes) / per_second) + " left";
  }
  auto joined = [&](const char* gap, bool with_whole) {
    std::string out = text;
    for (const std::string* part : {&file, &percent, &moved, &rate, &left}) {
      if (part->empty()) continue;
      out += gap + *part;
      if (part == &moved && with_whole) out += whole;
    }
    return out;
  };
  // What gives way on a narrow terminal: the size (the percentage tells
  // it), then the wide gaps; the rest is cut.
  std::string out = joined("  ", true);
  if (out.size() > limit) out = joined("  ", false);
  if (out.size() > limit) out = joined(" ", false);
  if (out.size() > limit) out.resize(limit);
  return out;
}

void TransferMeter::advance(std::int64_t bytes, bool design_line) {
  if (!terminal_) {
    if (design_line) to_.write_progress_text(text_of_(bytes));
    return;
  }
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(g_draw_mutex);
    // An update within 100 ms of the last draw by any thread is dropped, not queued. The zero time
    // point means nothing has been drawn yet.
    if (g_last_draw != Clock::time_point{} && now - g_last_draw < kRedraw) return;
    g_last_draw = now;
  }
  to_.write_progress_text(line(text_of_(bytes), bytes, size_,
                               std::chrono::duration_cast<std::chrono::milliseconds>(now - started_), t_number,
                               t_count, line_limit()));
}

}  // namespace brimlet
