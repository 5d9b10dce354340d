#pragma once
// Drivers that a later part of the build brings: the handler still resolves
// its parameters, then says so and ends with this code.

namespace brimlet {

inline constexpr int kNotAvailable = 1;
int not_available(const char* command);

}  // namespace brimlet
