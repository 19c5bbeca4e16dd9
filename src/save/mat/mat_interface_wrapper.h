// MATInterfaceWrapper: writes one node tree into one MAT-file Level 5 file per
// save, <directory>/<base>_<index>/<base>_<counter>.mat. Node paths become nested
// structures: one top-level variable per first path level, one structure level per
// further name, numeric levels as elements of the structure array one level up
// (/dev1/demods/1/sample is dev1.demods(2).sample).
//
// The whole element tree is built, named and sized before the file is created, so a
// tree that cannot be converted (or would exceed the format's 4 GiB) leaves no file
// behind. The arrays of sample fields hold no copy of the samples: their values
// are read from the tree's chunks while the file is written, all fields of a
// chunk in one pass (MATFileBuf). A node that is no module result keeps only its
// last chunk, which is logged as a warning naming the node. A wrapper belongs to
// the thread that saves (the save framework makes one per file, the save engine
// keeps one); it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nodedata/core_node_tree.h"
#include "nodedata/mat_tree.h"

namespace vorlix {

class MATBase;

class MATInterfaceWrapper {
 public:
  MATInterfaceWrapper(std::string directory, std::string baseName, uint64_t fileIndex, uint64_t fileCounter);

  // Writes the tree as the next file and returns 1, the number of files written.
  // The tree must stay unchanged until it returns. Throws, leaving the counters
  // unchanged: what converting the tree throws (a path number above 4294967295:
  // std::out_of_range; a tree beyond the format's 4 GiB: QZException, before any
  // sample is read), QZException (0x8011) when the folder cannot be made,
  // QZAPIException "Too long path string '...'." for a file path of more than 260
  // characters, and QZAPIException naming the file and the reason when it cannot
  // be created or written (a partly written file is removed).
  uint64_t save(const CoreNodeTree& tree);

  // Moves to another folder index; a new index starts the file counter and the
  // byte count again at 0.
  void setFileIndex(uint64_t index);

  uint64_t fileIndex() const noexcept { return fileIndex_; }
  uint64_t fileCounter() const noexcept { return fileCounter_; }
  // Bytes written since the file index last changed.
  uint64_t byteCount() const noexcept { return byteCount_; }
  // The byte count as of the end of the last save.
  uint64_t reportedBytes() const noexcept { return reportedBytes_; }

 private:
  std::string directory_;
  std::string baseName_;
  uint64_t fileIndex_;
  uint64_t fileCounter_;
  uint64_t byteCount_ = 0;
  uint64_t reportedBytes_ = 0;
};

// The root element of the file of a tree: a structure with one field per first path
// level, or the empty placeholder for an empty tree.
std::shared_ptr<MATBase> nodeTreeToMat(const CoreNodeTree& tree);

// The element of one tree position: a 1 x n structure array of its fields (n the
// largest element count of a field), the element of its node, or the empty
// placeholder for a position without node or with a node without chunks.
std::shared_ptr<MATBase> mattreeToMat(const mattree<std::shared_ptr<QzNode>>& position);

}  // namespace vorlix
