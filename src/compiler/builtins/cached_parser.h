// The on-disk cache of parsed text wave files that a Wavetable owns. A stand-in
// until the wave-file loading is built: it keeps its size limit and folder and
// caches nothing. Used by the compiling thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vorlix::compiler {

class CachedParser {
 public:
  // A size limit of 0 switches the cache off.
  CachedParser(uint64_t cacheSize, std::string folder) : cacheSize_(cacheSize), folder_(std::move(folder)) {}

  uint64_t cacheSize() const noexcept { return cacheSize_; }
  const std::string& folder() const noexcept { return folder_; }

 private:
  uint64_t cacheSize_;
  std::string folder_;
};

}  // namespace vorlix::compiler
