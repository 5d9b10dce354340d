/*
 * Deals out unit numbers from an atomic counter and runs workers on joined threads.
 */
#include "core/parallel.h"

#include <thread>

namespace brimlet {

bool UnitQueue::take(std::size_t& unit) {
  // Each caller gets a different number; past count_ the counter still grows and later takes
  // return false.
  std::size_t next = next_.fetch_add(1);
  if (next >= count_) return false;
  unit = next;
  return true;
}

void run_workers(int workers, const std::function<void(int worker)>& body) {
  std::vector<std::jthread> others;
  if (workers > 1) others.reserve(static_cast<std::size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) others.emplace_back(body, w);
  body(0);
  // The jthreads join as they go.
}

int first_failure(const std::vector<int>& results) {
  for (int code : results)
    if (code != 0) return code;
  return 0;
}

}  // namespace brimlet
