// The replaced allocation functions behind the allocation hooks.
#include "tests/testing/allochooks.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the replacements below are compiled out, so the sanitizer's allocator
// keeps operator new and AllocationHooksActive reports false.
#define SARVO_ALLOCATION_HOOKS 0
#else
#define SARVO_ALLOCATION_HOOKS 1
#endif

namespace {
// These flags are thread_local, so a guard on one thread neither records nor fails the allocations
// of another.
thread_local bool g_counting = false;
thread_local size_t g_largest = 0;
thread_local size_t g_fail_from = 0;  // 0: nothing fails
}  // namespace

#if SARVO_ALLOCATION_HOOKS
// The replacements pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // The size is recorded before the failure check, so a request that is then refused still counts
  // as the largest.
  if (g_counting) g_largest = std::max(g_largest, n);
  // With a threshold of 4096, new(4096) throws and new(4095) goes through.
  if (g_fail_from != 0 && n >= g_fail_from) throw std::bad_alloc();
  // malloc(0) may return null, so a zero-size request asks for one byte rather than throwing.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Array new goes through the scalar form, so it is counted and failed the same way.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace sarvo::testing {

bool AllocationHooksActive() { return SARVO_ALLOCATION_HOOKS != 0; }

// The count is reset before it is switched on, so bytes() covers only this object's lifetime.
LargestAllocation::LargestAllocation() {
  g_largest = 0;
  g_counting = true;
}
LargestAllocation::~LargestAllocation() { g_counting = false; }
size_t LargestAllocation::bytes() const { return g_largest; }

AllocationsFail::AllocationsFail(size_t bytes) { g_fail_from = bytes; }
AllocationsFail::~AllocationsFail() { g_fail_from = 0; }

}  // namespace sarvo::testing
