// Test helper: the largest single allocation of the program while an object of
// this class lives. The test program's operator new reports to it.
#pragma once

#include <cstddef>

namespace vorlix::testsupport {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  // Bytes of the largest allocation so far.
  size_t bytes() const;
};

}  // namespace vorlix::testsupport
