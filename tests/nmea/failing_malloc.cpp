// The test binary links with --wrap=malloc, so allocations can be made to fail
// on demand (the parser's out-of-memory path).
#include "failing_malloc.h"

#include <atomic>
#include <cstddef>

extern "C" void* __real_malloc(size_t size);

namespace nmeatest {
namespace {
std::atomic<int> g_allowed{-1};  // allocations still allowed; -1: no limit
}  // namespace

void FailMallocAfter(int allowed) { g_allowed.store(allowed); }
void StopFailingMalloc() { g_allowed.store(-1); }

}  // namespace nmeatest

extern "C" void* __wrap_malloc(size_t size) {
  int left = nmeatest::g_allowed.load();
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (nmeatest::g_allowed.compare_exchange_weak(left, left - 1)) break;
  }
  return __real_malloc(size);
}
