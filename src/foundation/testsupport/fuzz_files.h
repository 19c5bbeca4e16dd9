// Files for fuzz entry points whose code under test opens paths: an in-memory
// file rewritten for every input, and a private temporary folder kept in memory
// where the machine has one (replacing files on a disk file system can cost
// milliseconds each). Header only, so entry points need no test library. Used by
// one thread; a failure to set them up traps.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlix::testing {

class FuzzMemoryFile {
 public:
  explicit FuzzMemoryFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) __builtin_trap();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  FuzzMemoryFile(const FuzzMemoryFile&) = delete;
  FuzzMemoryFile& operator=(const FuzzMemoryFile&) = delete;

  // Replaces the contents; returns a path that opens them.
  const std::string& write(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// A new folder, removed with everything in it when the object ends.
class FuzzFolder {
 public:
  explicit FuzzFolder(const std::string& name) {
    std::string pattern = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/") + name + "_XXXXXX";
    if (!mkdtemp(pattern.data())) __builtin_trap();
    path_ = pattern;
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlix::testing
