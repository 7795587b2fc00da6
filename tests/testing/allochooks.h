// Hooks on the test binary's allocations, for the tests that must see or steer how much one
// thread allocates at once. Linking this library replaces the global operator new and delete
// of the binary (except under the sanitizers, whose allocator is left alone).
#ifndef SARVO_TESTS_TESTING_ALLOCHOOKS_H_
#define SARVO_TESTS_TESTING_ALLOCHOOKS_H_

#include <cstddef>

namespace sarvo::testing {

// Whether the hooks are in place; tests that need them skip when they are not.
bool AllocationHooksActive();

// Counts the largest single allocation of the calling thread while it lives.
class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  size_t bytes() const;
};

// While it lives, every allocation of the calling thread of `bytes` or more fails with
// std::bad_alloc: memory that runs out in the middle of some work.
class AllocationsFail {
 public:
  explicit AllocationsFail(size_t bytes);
  ~AllocationsFail();
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

}  // namespace sarvo::testing

#endif  // SARVO_TESTS_TESTING_ALLOCHOOKS_H_
