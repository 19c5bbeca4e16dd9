// HDF5Saver: writes node trees into HDF5 files (save format 4), in the folder
// directory/<baseName>_<fileIndex> as <baseName>_<counter>.h5.
//
// A save first collects the chunk identifiers of all nodes (the created
// timestamps of flagged nodes' chunks), sorts the distinct non-zero ones into
// one list, and then makes one pass per position of that list (and per chunk
// of the longest node without the flag): each pass writes that chunk of every
// node into the chunk groups of the pass and commits the file, which stays
// open from pass to pass and closes at the end of the save. What a pass writes
// reaches the file's structure only when it is committed, so a pass that fails
// or is cut short (the process killed) leaves the file as the pass before
// committed it. A file above 1,000,000,000 bytes is continued in the file with
// the next counter; in file-per-chunk mode (1) every pass gets a file of its
// own.
//
// Owned by one save request (the save dispatch) or by the save engine for its
// life; used by one thread at a time and holds no lock. A failed save raises
// QZException (0x8011) naming the file or folder and the reason; it keeps the
// passes it committed, as a killed one does, and removes only what it made
// that holds none of them: a file it made into which no pass was committed,
// and the folders it made when they are empty. Two saves of one file at once:
// the second fails on the file's lock, which the first holds from its first
// pass to its end. Another program that cuts, removes or replaces the file
// during a save fails the save ("... by another program during the save").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

class HDF5FileCreator;

class HDF5Saver {
 public:
  // Size above which the next pass continues in a new file, in bytes.
  static constexpr uint64_t kSizeLimit = 1000000000;

  // `firstChunkNumber` is added to the pass number to give the chunk group
  // number and is the first file counter in file-per-chunk mode;
  // `filePerChunkMode` 0 numbers the chunk groups in one file, 1 writes a file per
  // pass (with group 000), other values use group 000 without that advance.
  HDF5Saver(std::string directory, std::string baseName, uint64_t fileIndex, std::string moduleTag,
            DeviceType deviceType, uint64_t firstChunkNumber, bool autosave, int32_t filePerChunkMode);
  ~HDF5Saver();
  HDF5Saver(const HDF5Saver&) = delete;
  HDF5Saver& operator=(const HDF5Saver&) = delete;

  // Writes the tree; returns the number of passes made, 0 when nothing was to
  // be written (an empty tree, or only nodes without chunks that carry the flag
  // or that are not saved). QZException (0x8011) "Could not write file '<path>':
  // <reason>." or "Could not save to '<path>': <reason>." when it fails.
  uint64_t save(const CoreNodeTree& tree);
  // The sizes of all files below the folder of the current file index.
  // std::filesystem::filesystem_error when the folder does not exist.
  uint64_t bytesOnDisk() const;

  const std::string& directory() const noexcept { return directory_; }
  void setDirectory(std::string directory) { directory_ = std::move(directory); }
  uint64_t fileIndex() const noexcept { return fileIndex_; }
  void setFileIndex(uint64_t index) noexcept { fileIndex_ = index; }
  // The counter of the file the next pass starts with.
  uint64_t fileCounter() const;

 private:
  struct Made;

  std::string folder() const;
  // The passes of save; the files they make go into `made`.
  uint64_t writePasses(const CoreNodeTree& tree, Made& made);

  std::string directory_;
  std::string baseName_;
  uint64_t fileIndex_;
  std::shared_ptr<HDF5FileCreator> creator_;
  bool autosave_;
  int32_t filePerChunkMode_;
  uint64_t firstChunkNumber_;
};

}  // namespace vorlix
