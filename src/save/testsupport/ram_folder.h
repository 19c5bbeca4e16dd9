// Folders of the save benchmarks, each named after a prefix and the process id
// and removed with everything in it when the object goes:
// - RamFolder on a RAM disk (/dev/shm, else the temporary folder), so that
//   figures are the writers' and not the disk's;
// - DiskFolder on the file system that holds the user's home (below
//   $HOME/.cache), where a user's saves go, so that figures include what
//   writing to that disk costs.
#pragma once

#include <filesystem>
#include <string>

namespace vorlix::testing {

class ScratchFolder {
 public:
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string path() const { return path_.string(); }
  // Removes everything in the folder.
  void clear() const;

 protected:
  ScratchFolder(const std::filesystem::path& base, const std::string& prefix);

 private:
  std::filesystem::path path_;
};

class RamFolder : public ScratchFolder {
 public:
  explicit RamFolder(const std::string& prefix);
};

class DiskFolder : public ScratchFolder {
 public:
  // Throws std::runtime_error when HOME is not set.
  explicit DiskFolder(const std::string& prefix);
};

}  // namespace vorlix::testing
