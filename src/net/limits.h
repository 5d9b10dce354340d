#pragma once
// The waits of the network layer keep the design's lengths (45 s per
// connection attempt, 60 s for replies and transfer steps, 5 s and 15 s for
// the short waits, 500 ms between attempts). Every wait is given in its
// design length and passes through scaled_ms(), so tests can run the same
// code with short limits. The product never changes the scale.

namespace brimlet {

void set_time_scale(double scale);
double time_scale();
// The real length in milliseconds of a wait designed as `design_ms`.
int scaled_ms(int design_ms);

}  // namespace brimlet
