/*
 * Picks a base folder and has ScratchFolder create a folder named after prefix and process id
 * there and remove it again, so processes running side by side stay apart, while two objects of
 * one process with the same base and prefix share a folder.
 */
#include "save/testsupport/ram_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vorlix::testing {
namespace fs = std::filesystem;

namespace {

fs::path ramBase() { return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

fs::path homeDiskBase() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    throw std::runtime_error("HOME is not set: no folder on the disk of the user's home");
  }
  return fs::path(home) / ".cache";
}

}  // namespace

ScratchFolder::ScratchFolder(const fs::path& base, const std::string& prefix)
    : path_(base / (prefix + std::to_string(::getpid()))) {
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  fs::remove_all(path_, ignored);
}

void ScratchFolder::clear() const {
  for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
}

RamFolder::RamFolder(const std::string& prefix) : ScratchFolder(ramBase(), prefix) {}

DiskFolder::DiskFolder(const std::string& prefix) : ScratchFolder(homeDiskBase(), prefix) {}

}  // namespace vorlix::testing
