// Test helper: running a piece of a test in a child process made by fork, as a
// program that forks beside the library's threads does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace vorlix::testing {

// Forks; the child runs `child` and ends with the status it returns through
// _exit (an exception leaving it ends the child with 255), running nothing else
// of the test program. Returns the child's exit status, or nothing when it did
// not end normally within `limit`, in which case it is killed. The limit only
// ends a test that fails.
std::optional<int> runForked(const std::function<int()>& child, std::chrono::milliseconds limit);

}  // namespace vorlix::testing
