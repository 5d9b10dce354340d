/*
 * Keeps one process-wide atomic flag that starts false and is never cleared here.
 */
#include "platform/stdout_data.h"

#include <atomic>

namespace brimlet {

namespace {
std::atomic<bool> stdout_data{false};
}  // namespace

void reserve_stdout_for_data() { stdout_data.store(true); }
bool stdout_is_data() { return stdout_data.load(); }

}  // namespace brimlet
