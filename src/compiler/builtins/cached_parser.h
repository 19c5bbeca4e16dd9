// CachedParser: the on-disk cache of parsed text wave files that a Wavetable
// owns for one compilation. Each parsed file is kept as an ELF file (type 3) named
// "csv" + the 40 hex digits of the SHA-1 digest of the wave file's bytes +
// ".wave", listed in the text archive "index" (Boost.Serialization) with its size
// (2 per sample value) and the time it was last used; a store that would exceed
// the size limit first drops the entries used longest ago.
//
// Everything read from the folder is checked before it is used: an index is
// refused (and the cache reset) when it is not this schema or a length in it
// exceeds what the file holds; a cache file is used only when it is a complete
// cache file of this format, newer than its wave file, with consistent sizes;
// anything else is a miss and the file is deleted. Only "index" and file names
// rebuilt from a key are ever deleted, never recursively and never through a
// symbolic link; "index" is replaced by renaming a complete temporary file, so
// caches of other compilations on the same folder never see half an index.
//
// A limit of 0 switches the cache off: nothing is read, written or created. Used
// by the compiling thread; caches on one folder coordinate only through the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "compiler/builtins/waveform.h"

namespace vorlix::compiler {

class CachedParser {
 public:
  using Key = std::vector<uint32_t>;

  struct CacheEntry {
    std::string sourceFile;  // the wave file as the wave list named it
    std::string cacheFile;   // written for the index's readers; never trusted
    uint64_t size = 0;       // 2 per sample value
    int64_t timestamp = 0;   // seconds since 1970 of the last store or hit
    Key key;
    bool inUse = false;  // stored or loaded by this cache; not in the index
  };

  // What load found; all empty on a miss.
  struct CachedWave {
    uint16_t channels = 0;
    std::vector<uint8_t> markerBits;
    std::vector<double> samples;
    std::vector<uint8_t> markers;
  };

  // Seconds since 1970; the clock of entry timestamps.
  using Clock = std::function<int64_t()>;

  // With a limit above 0: creates the folder (its last level) when missing, or
  // reads its index; a folder that cannot be created logs "Couldn't create
  // waveform cache directory" and switches the cache off.
  CachedParser(uint64_t limit, const std::string& folder, Clock clock = {});

  // The SHA-1 key of the record's file while on, else an empty key.
  Key fileKey(const Waveform::File& file) const;
  // The cached copy of the key, or the empty record on a miss. Throws
  // std::filesystem::filesystem_error when an unusable cache file cannot be
  // deleted for a reason other than its absence.
  CachedWave load(const Key& key);
  // Writes the cache file and its index entry when it fits within the limit,
  // evicting the entries used longest ago first. Throws as load.
  void store(const Waveform::File& file, const Key& key, uint16_t channels, const std::vector<uint8_t>& markerBits,
             int32_t playConfig, const std::vector<double>& samples, const std::vector<uint8_t>& markers);
  // Deletes the entries used longest ago, stopping at the first this cache used,
  // until the total is within the limit; saves the index; whether it is within.
  bool evict();
  // Forgets every entry and deletes "index" and every cache file of the folder.
  // File-system errors are ignored.
  void reset();
  // Whether a cache file cannot be used: not a readable ELF file, of another
  // format, or older than the wave file it names. Any failure counts as stale.
  bool isStale(const std::string& cacheFile) const;

  // Each word as 8 lower-case hex digits.
  static std::string keyToString(const Key& key);
  // Where the cache file of a key lives.
  std::filesystem::path cacheFilePath(const Key& key) const;

  bool enabled() const noexcept { return enabled_; }
  uint64_t limit() const noexcept { return limit_; }
  uint64_t total() const noexcept { return total_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::filesystem::path& indexPath() const noexcept { return indexPath_; }
  const std::map<Key, CacheEntry>& entries() const noexcept { return entries_; }

 private:
  void loadIndex();
  void saveIndex();
  // Deletes a file of the folder by name; absence is no error.
  void removeFile(const std::string& name) const;
  void drop(const Key& key);

  std::map<Key, CacheEntry> entries_;
  bool enabled_;
  uint64_t limit_;
  uint64_t total_ = 0;
  std::filesystem::path directory_;
  std::filesystem::path indexPath_;
  Clock clock_;
};

// The five SHA-1 words of a file's bytes (of no bytes when it cannot be read).
CachedParser::Key hashWaveFile(const std::string& path);

}  // namespace vorlix::compiler
