#include "net/limits.h"

#include <atomic>
#include <cmath>

namespace brimlet {

namespace {
std::atomic<double> g_scale{1.0};
}

void set_time_scale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double time_scale() { return g_scale.load(); }

int scaled_ms(int design_ms) {
  if (design_ms <= 0) return design_ms;
  double v = std::ceil(design_ms * g_scale.load());
  return v < 1 ? 1 : static_cast<int>(v);
}

}  // namespace brimlet
