#include "save/testsupport/ram_folder.h"

#include <unistd.h>

namespace vorlix::testing {
namespace fs = std::filesystem;

RamFolder::RamFolder(const std::string& prefix) {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  path_ = base / (prefix + std::to_string(::getpid()));
  fs::create_directories(path_);
}

RamFolder::~RamFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void RamFolder::clear() const {
  for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
}

}  // namespace vorlix::testing
