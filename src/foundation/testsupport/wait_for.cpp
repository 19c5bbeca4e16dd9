/*
 * Polls a condition on the calling thread, sleeping between calls, until it holds or time runs
 * out.
 */
#include "foundation/testsupport/wait_for.h"

#include <thread>

namespace vorlix::testing {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      // The condition may have come true since the loop's test.
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorlix::testing
