// Test helper: waiting for another thread's work to show.
#pragma once

#include <chrono>
#include <functional>

namespace vorlix::testing {

// Calls the condition every millisecond until it holds or `limit` has passed;
// returns its last answer. The limit only ends a test that fails.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace vorlix::testing
