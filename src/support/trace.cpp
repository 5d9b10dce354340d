#include "support/trace.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace brimlet {

namespace {
std::atomic<bool> g_tracing{false};
}  // namespace

void set_tracing(bool on) { g_tracing.store(on, std::memory_order_relaxed); }

bool tracing() { return g_tracing.load(std::memory_order_relaxed); }

void trace_line(std::string_view text) {
  if (!tracing()) return;
  std::string line = "Trace: ";
  line.append(text);
  line.push_back('\n');
  // One write for the whole line; a short write (a full pipe) goes on
  // where it stopped.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace brimlet
