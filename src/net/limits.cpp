/*
 * Turns a table row into a real wait in two steps, override first and scale second, from atomics
 * shared by the whole process.
 */
#include "net/limits.h"

#include <atomic>
#include <cmath>

namespace brimlet {

namespace {
std::atomic<double> g_scale{1.0};
std::atomic<int> g_connect_ms{0};
std::atomic<int> g_silence_ms{0};
}  // namespace

void set_wait_overrides(int connect_ms, int silence_ms) {
  g_connect_ms.store(connect_ms > 0 ? connect_ms : 0);
  g_silence_ms.store(silence_ms > 0 ? silence_ms : 0);
}

int design_wait_ms(Wait wait) {
  const WaitRow& row = kWaits[static_cast<std::size_t>(wait)];
  const int override_ms = row.kind == WaitKind::connect   ? g_connect_ms.load()
                          : row.kind == WaitKind::silence ? g_silence_ms.load()
                                                          : 0;
  return override_ms > 0 ? override_ms : row.design_ms;
}

void set_time_scale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double time_scale() { return g_scale.load(); }

int scaled_ms(int design_ms) {
  // Zero and negative lengths pass unscaled, so a negative "none" stays one. Positive ones round
  // up and never reach 0: 500 at scale 0.001 is 0.5, so 1.
  if (design_ms <= 0) return design_ms;
  double v = std::ceil(design_ms * g_scale.load());
  return v < 1 ? 1 : static_cast<int>(v);
}

}  // namespace brimlet
