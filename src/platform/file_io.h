#pragma once
// Writing local data whole. A write that has to wait (a paused pipe, a full
// terminal, a slow disk) waits as long as it takes: the local side is never
// given a limit, only the network is.

#include <cstddef>

namespace brimlet {

// Bulk data moves in blocks of this size: at least 64 KiB, so the network
// or the disk, not the program, is the limit.
inline constexpr std::size_t kBulkBlock = 256 * 1024;

// 0 when every byte went out, else errno.
int write_fully(int fd, const char* data, std::size_t size);

}  // namespace brimlet
