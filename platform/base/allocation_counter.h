// For tests: counts the heap allocations made through operator new while an
// AllocationCounter lives on the calling thread. Linking the target
// quorrel_base_testing replaces the global operator new of the test
// executable with a counting one that forwards to malloc.
#pragma once

#include <cstddef>

namespace quorrel::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations on this thread since construction.
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace quorrel::testing
