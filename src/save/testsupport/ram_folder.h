// A folder of the save benchmarks on a RAM disk (/dev/shm, else the temporary
// folder), so their figures are the writers' and not the disk's; named after
// a prefix and the process id, removed with everything in it when the object
// goes.
#pragma once

#include <filesystem>
#include <string>

namespace vorlix::testing {

class RamFolder {
 public:
  explicit RamFolder(const std::string& prefix);
  ~RamFolder();
  RamFolder(const RamFolder&) = delete;
  RamFolder& operator=(const RamFolder&) = delete;

  std::string path() const { return path_.string(); }
  // Removes everything in the folder.
  void clear() const;

 private:
  std::filesystem::path path_;
};

}  // namespace vorlix::testing
