// detail::SaveInterface: turns one save request into files. It makes sure the
// directory exists, cleans the base name, claims the next save folder and hands
// the tree to the writer of the requested format. One object belongs to each
// background save thread and is used only by that thread; between saves it keeps
// the folder indices and a running chunk counter, so autosaves continue where
// the previous one stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodedata/core_node_tree.h"
#include "save/file_format_properties.h"

namespace vorlix {

class DeviceType;

// One tree per chunk position: tree k holds the k-th chunk of every node that has
// one. The chunks move out of the source, which ends without chunks.
std::vector<CoreNodeTree> splitTreeForMat(CoreNodeTree& tree);

namespace detail {

class SaveInterface {
 public:
  SaveInterface() = default;
  SaveInterface(const SaveInterface&) = delete;
  SaveInterface& operator=(const SaveInterface&) = delete;

  // Writes the tree in the format of `properties` below `directory`. Every
  // failure passes to the caller: QZException (0x8011) when the directory or a
  // file cannot be made or written, QZAPIException "Invalid file format: N."
  // for an unknown format; a save folder it claimed and left empty is removed
  // first. Only the autosave split of MAT saves changes the tree (its chunks
  // move out). Returns whether the save left files: false for an empty tree and
  // for a save whose folder stayed empty (no node of a type the format stores);
  // an autosave into the current folder counts as written.
  bool save(CoreNodeTree& tree, const std::string& directory, const std::string& fileName,
            const FileFormatProperties& properties, const std::string& moduleTag, const DeviceType& deviceType);

  // The next free folder index of a base name in the current directory.
  uint64_t nextFileIndex(const std::string& baseName) const;

  uint64_t fileIndex() const noexcept { return fileIndex_; }
  uint64_t autosaveIndex() const noexcept { return autosaveIndex_; }
  uint64_t chunkCounter() const noexcept { return chunkCounter_; }
  const std::string& directory() const noexcept { return directory_; }

 private:
  // Picks and claims the folder of the save; returns its index.
  uint64_t chooseFolder(const std::string& name, int32_t mode);

  uint64_t fileIndex_ = 0;
  uint64_t autosaveIndex_ = 0;
  std::string directory_;
  uint64_t chunkCounter_ = 0;
};

}  // namespace detail
}  // namespace vorlix
