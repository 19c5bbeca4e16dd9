// What this process holds of a file the HDF5 writer wrote: for the tests that a
// failed or finished save gives everything back.
#pragma once

#include <cstddef>
#include <string>

namespace vorlix::testing {

// The descriptors and memory mappings of this process on the file at `path`
// (also once it is removed).
size_t holdsOn(const std::string& path);
// Whether a new open of the file gets its exclusive lock at once: nobody, this
// process included, holds a lock on it. False when the file cannot be opened.
bool lockable(const std::string& path);
// Waits until nobody holds a lock on the file at `path`: a save killed while a
// child of it wrote the in-place bytes of a commit leaves the child finishing
// them, with the file's lock. Nothing when the file cannot be opened.
void awaitUnlocked(const std::string& path);

}  // namespace vorlix::testing
