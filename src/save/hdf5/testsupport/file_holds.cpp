/*
 * Counts the calling process's descriptors and mappings of a file from /proc, and tests or waits
 * for its flock lock through a descriptor opened just for that.
 */
#include "save/hdf5/testsupport/file_holds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "save/testsupport/save_test_util.h"

namespace vorlix::testing {

size_t holdsOn(const std::string& path) {
  namespace fs = std::filesystem;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that cannot be read gives an empty target and no exception.
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target == path || target == path + " (deleted)") ++count;
  }
  for (const std::string& line : readLines("/proc/self/maps")) {
    if (line.find(" " + path) != std::string::npos) ++count;
  }
  return count;
}

bool lockable(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  // A flock lock belongs to the open file description, so this fresh open conflicts even with a
  // lock this same process holds.
  const bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  ::close(descriptor);
  return locked;
}

void awaitUnlocked(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  while (::flock(descriptor, LOCK_EX) < 0 && errno == EINTR) {
  }
  ::close(descriptor);
}

}  // namespace vorlix::testing
